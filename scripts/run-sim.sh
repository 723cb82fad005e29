#!/usr/bin/env bash
# Installs what is missing, builds voiced and runs its main job on two simulated phones on this
# PC: a call over RTP on loopback. Each phone's handset microphone (ROOT/sim/mic-handset.wav) is
# heard on the other phone's handset receiver (ROOT/sim/out-handset.wav).
#
#   VOICED_CALL_SECONDS  length of the call (default 10)
#   VOICED_CALL_CODEC    pcmu, pcma, g722, g729 or g723 (default pcmu)
#   VOICED_DEMO_DIR      where the two phones live (default /tmp/voiced-demo)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 > /dev/null
cmake --build build/plain -j"$(nproc 2>/dev/null || echo 2)" --target voiced voicectl

seconds=${VOICED_CALL_SECONDS:-10}
codec=${VOICED_CALL_CODEC:-pcmu}
base=${VOICED_DEMO_DIR:-/tmp/voiced-demo}
ctl=$PWD/build/plain/voicectl
daemon=$PWD/build/plain/voiced

rm -rf "$base"
mkdir -p "$base"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

declare -A port=([a]=41000 [b]=42000)
declare -A peer=([a]=b [b]=a)
for p in a b; do
  "$ctl" provision "$base/$p" --companions
  "$daemon" --root "$base/$p" > "$base/$p/voiced.log" 2>&1 &
  pids+=($!)
done
for p in a b; do
  for _ in $(seq 100); do grep -q '^passed' "$base/$p/voiced.log" 2>/dev/null && break; sleep 0.1; done
  grep -q '^passed' "$base/$p/voiced.log" || { echo "phone $p did not start; see $base/$p/voiced.log"; exit 1; }
done

echo "call: phone a (RTP port ${port[a]}) <-> phone b (RTP port ${port[b]}), $codec, ${seconds}s"
for p in a b; do
  c=("$ctl" --root "$base/$p" --as sip --wait-ms 2000)
  "${c[@]}" create 1
  "${c[@]}" codec 1 --codec "$codec"
  "${c[@]}" route 1 --in handset-in --out handset
  "${c[@]}" rtp 1 --local-port "${port[$p]}" --remote 127.0.0.1 --remote-port "${port[${peer[$p]}]}" --codec "$codec" --frames 2
done
sleep "$seconds"
for p in a b; do
  "$ctl" --root "$base/$p" --as sip free 1
  "$ctl" --root "$base/$p" --as sip quit
done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=()

cat <<EOT
done. Listen to the call:
  $base/a/sim/out-handset.wav   phone a's receiver: what phone b's microphone picked up ($base/b/sim/mic-handset.wav)
  $base/b/sim/out-handset.wav   phone b's receiver: what phone a's microphone picked up ($base/a/sim/mic-handset.wav)
Daemon logs: $base/a/voiced.log, $base/b/voiced.log; DSP traces: $base/*/sim/dsp-trace.jsonl
EOT
