#!/usr/bin/env bash
# Soak: two simulated phones in a call for MINUTES (default 2) while a random but valid stream of
# commands, drawn from SEED (default 1) so a run can be repeated, hits both daemons through
# voicectl: routes, codec changes, tones, DTMF, gain steps, conference on and off, playback,
# recording, re-targets, SRTP on and off, free and re-create. At the end it checks that both
# daemons still run, that descriptors and VmRSS did not grow after the warm-up, that every event
# the commands asked for arrived exactly once and that audio still flows both ways. It also judges
# the wire from a capture of the calls (scripts/wire_judge.py: payload sizes per coder, one SSRC
# and a forward sequence per call, SRTP authentication) and each phone's mouth-to-ear delay at
# the end against its start.
#
#   VOICED_SOAK_DIR    where the two phones live (default /tmp/voiced-soak); commands.log there
#                      lists every command sent, with descriptor and VmRSS samples
#   VOICED_SOAK_PORT_OFFSET  added to every UDP port of the run (default 0: RTP 41000-42011,
#                      paging 41100 and 42100), so that two runs can share a host; a run whose
#                      ports are taken refuses to start
#   VOICED_SOAK_BUILD  plain (default) or asan: the sanitized build, whose leak or error report
#                      fails the run (its VmRSS is reported, not checked: ASan's quarantine grows)
#   VOICED_SOAK_WIRE   1 (default): capture the calls on lo with dumpcap (root, or dumpcap's
#                      capture capabilities) and judge the wire; 0 leaves the wire unjudged
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-2}
seed=${2:-1}
build=${VOICED_SOAK_BUILD:-plain}
case "$build" in
  plain) flags=(-DCMAKE_CXX_FLAGS_RELEASE=-O2); extra=() ;;
  asan) flags=(-DVOICED_SANITIZE=ON -DCMAKE_CXX_FLAGS_RELEASE=-O1); extra=(--sanitized)
        export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" ;;
  *) echo "VOICED_SOAK_BUILD: plain or asan" >&2; exit 2 ;;
esac
# ccache only where it is installed: the project's scripts do not need it.
launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "build/$build" -DCMAKE_BUILD_TYPE=Release "${flags[@]}" "${launcher[@]}" > /dev/null
cmake --build "build/$build" -j2 --target voiced voicectl mouth_to_ear > /dev/null
[ "${VOICED_SOAK_WIRE:-1}" = 0 ] && extra+=(--no-wire)
exec python3 scripts/soak.py --minutes "$minutes" --seed "$seed" \
  --ctl "$PWD/build/$build/voicectl" --daemon "$PWD/build/$build/voiced" \
  --dir "${VOICED_SOAK_DIR:-/tmp/voiced-soak}" --port-offset "${VOICED_SOAK_PORT_OFFSET:-0}" \
  "${extra[@]}"
