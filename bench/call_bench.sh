#!/usr/bin/env bash
# What a PCMU call between two daemons on loopback costs each of them, and what an idle daemon
# costs: CPU time (from /proc/PID/stat and /proc/PID/schedstat), system calls (strace -c), peak
# RSS (VmHWM) and the packet inter-departure times on the wire (tshark). Needs root for the
# capture on lo and for strace.
#
#   bench/call_bench.sh [BUILD_DIR]      (default build-call; voiced and voicectl must be built)
#   CALL_SECONDS   length of the measured call window (default 30)
#   STRACE_SECONDS length of the separate window under strace (default 10)
#   IDLE_SECONDS   length of each idle window (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build-call}")
call_s=${CALL_SECONDS:-30}
strace_s=${STRACE_SECONDS:-10}
idle_s=${IDLE_SECONDS:-10}
work=$(mktemp -d /tmp/voiced-bench-XXXXXX)
hz=$(getconf CLK_TCK)
pids=()
capture_pid=
cleanup() {
  [ -n "$capture_pid" ] && kill -INT "$capture_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# CPU so far of a process: "user_ticks system_ticks run_ns".
cpu_of() {
  local stat; stat=$(cut -d' ' -f14,15 "/proc/$1/stat")
  echo "$stat $(cut -d' ' -f1 "/proc/$1/schedstat")"
}
# System calls made by a process during N seconds.
syscalls_of() {
  timeout -s INT "$2" strace -c -f -p "$1" -o "$work/strace-$1-$3.txt" 2>/dev/null || true
  awk '$NF == "total" { print $4 }' "$work/strace-$1-$3.txt"
}

declare -A port=([a]=45000 [b]=46000) peer=([a]=b [b]=a) pid
for p in a b; do
  "$bin/voicectl" provision "$work/$p" > /dev/null
  "$bin/voiced" --root "$work/$p" > "$work/$p.log" 2>&1 &
  pid[$p]=$!
  pids+=("$!")
done
for p in a b; do
  for _ in $(seq 100); do grep -q '^passed' "$work/$p.log" 2>/dev/null && break; sleep 0.1; done
done
sleep 1

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load $(cut -d' ' -f1-3 /proc/loadavg)"

# Idle: no channel, no call.
before=($(cpu_of "${pid[a]}")); sleep "$idle_s"; after=($(cpu_of "${pid[a]}"))
idle_ns=$((after[2] - before[2]))
idle_calls=$(syscalls_of "${pid[a]}" "$idle_s" idle)
awk -v ns="$idle_ns" -v s="$idle_s" -v c="$idle_calls" -v u=$((after[0]-before[0])) -v k=$((after[1]-before[1])) -v hz="$hz" 'BEGIN {
  printf "idle: CPU %.4f %% of a core (user %d ms, system %d ms in %d s), %.1f syscalls/s\n",
         ns / (s * 1e7), u * 1000 / hz, k * 1000 / hz, s, c / s }'

# The call, captured on the wire.
tshark -i lo -f "udp portrange ${port[a]}-$((port[a]+1)) or udp portrange ${port[b]}-$((port[b]+1))" \
  -w "$work/call.pcapng" > "$work/tshark.log" 2>&1 &
capture_pid=$!
for _ in $(seq 150); do grep -q 'Capturing on' "$work/tshark.log" && break; sleep 0.1; done
for p in a b; do
  c=("$bin/voicectl" --root "$work/$p" --as sip --wait-ms 2000)
  "${c[@]}" create 1 > /dev/null
  "${c[@]}" codec 1 --codec pcmu > /dev/null
  "${c[@]}" route 1 --in handset-in --out handset > /dev/null
  "${c[@]}" rtp 1 --local-port "${port[$p]}" --remote 127.0.0.1 --remote-port "${port[${peer[$p]}]}" --codec pcmu --frames 2 > /dev/null
done
sleep 2  # past the start of the call
declare -A c0 c1
t0=$(date +%s.%N)
for p in a b; do c0[$p]="$(cpu_of "${pid[$p]}")"; done
sleep "$call_s"
for p in a b; do c1[$p]="$(cpu_of "${pid[$p]}")"; done
t1=$(date +%s.%N)
declare -A calls
for p in a b; do syscalls_of "${pid[$p]}" "$strace_s" call > "$work/calls-$p" & done
wait $(jobs -p | grep -v "^$capture_pid$" | grep -v -e "^${pid[a]}$" -e "^${pid[b]}$") 2>/dev/null || true
sleep 0.5
declare -A hwm
for p in a b; do hwm[$p]=$(awk '/VmHWM/ { print $2 }' "/proc/${pid[$p]}/status"); done
kill -INT "$capture_pid"; wait "$capture_pid" 2>/dev/null || true; capture_pid=

D=(-d "udp.port==${port[a]},rtp" -d "udp.port==${port[b]},rtp")
for p in a b; do
  x=(${c0[$p]}); y=(${c1[$p]})
  # RTP packets this daemon sent or received in the CPU window.
  pkts=$(tshark -r "$work/call.pcapng" "${D[@]}" -Y "rtp && udp.port==${port[$p]} && frame.time_epoch >= $t0 && frame.time_epoch <= $t1" -T fields -e frame.number 2>/dev/null | wc -l)
  spkts=$(tshark -r "$work/call.pcapng" "${D[@]}" -Y "rtp && udp.port==${port[$p]} && frame.time_epoch > $t1" -T fields -e frame.number 2>/dev/null | wc -l)
  ncalls=$(cat "$work/calls-$p")
  awk -v p="$p" -v u=$((y[0]-x[0])) -v k=$((y[1]-x[1])) -v ns=$((y[2]-x[2])) -v s="$call_s" -v n="$pkts" \
      -v c="$ncalls" -v ss="$strace_s" -v hz="$hz" -v rss="${hwm[$p]}" 'BEGIN {
    printf "daemon %s in the call: CPU %.3f %% of a core (user %.1f ms/s, system %.1f ms/s), %d RTP packets in %d s, %.1f us CPU per RTP packet, %.2f syscalls per RTP packet (%d calls in %d s under strace), peak RSS %d kB\n",
      p, ns / (s * 1e7), u * 1000 / hz / s, k * 1000 / hz / s, n, s, ns / 1000 / n, c / (n * ss / s), c, ss, rss }'
  tshark -r "$work/call.pcapng" "${D[@]}" -Y "rtp && udp.srcport==${port[$p]}" -T fields -e frame.time_delta_displayed 2>/dev/null |
    tail -n +2 | awk -v p="$p" '{ x = $1 * 1000; s += x; q += x * x; if (x > m) m = x; n++ } END {
      mean = s / n; printf "daemon %s inter-departure on the wire: %d gaps, mean %.3f ms, stddev %.3f ms, max %.3f ms\n",
        p, n, mean, sqrt(q / n - mean * mean), m }'
done
echo "files: $work"
