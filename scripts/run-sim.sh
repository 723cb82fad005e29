#!/usr/bin/env bash
# Installs what is missing, builds voiced and voicectl and runs `voicectl demo`: two simulated
# phones on this PC hold a whole call over RTP on loopback (dial tone, ringing, two-way speech, a
# key, a played file, hang-up), then a call report is printed and a picture drawn.
#
#   VOICED_CALL_SECONDS  seconds of speech (default 10)          -> voicectl demo --seconds
#   VOICED_CALL_CODEC    pcmu, pcma, g722, g729 or g723 (pcmu)   -> --codec
#   VOICED_CALL_SRTP     1: the call uses SRTP (default 0)       -> --srtp
#   VOICED_DEMO_DIR      where the phones, report and picture go (default /tmp/voiced-demo) -> --out
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 > /dev/null
cmake --build build/plain -j"$(nproc 2>/dev/null || echo 2)" --target voiced voicectl

args=(--seconds "${VOICED_CALL_SECONDS:-10}" --codec "${VOICED_CALL_CODEC:-pcmu}" --out "${VOICED_DEMO_DIR:-/tmp/voiced-demo}")
if [ "${VOICED_CALL_SRTP:-0}" = 1 ]; then args+=(--srtp); fi
exec build/plain/voicectl demo "${args[@]}"
