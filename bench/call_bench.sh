#!/usr/bin/env bash
# What a PCMU call (20 ms packets) costs, side by side in one run: our two daemons calling each
# other on loopback (simulated DSPs), two baresip instances from Debian calling each other on
# loopback at the same time, and a bare loop that only waits 10 ms in ppoll (the floor of a
# 10-ms pass). Then the same for an idle daemon and an idle baresip (before the calls).
#
# Per daemon also the longest main-loop pass since its start and the count of passes over 30 ms
# (its status file, at the end of the call window).
#
# Per process: CPU % of a core (run time of all its threads, /proc/PID/task/*/schedstat), CPU us
# per RTP packet it sent or received (tshark on lo), system calls per RTP packet (strace -c -f in
# a separate window: strace slows the process), wake-ups per second (voluntary context switches
# of all threads), peak RSS (VmHWM). Our daemons run with VOICED_SIM_CPU=1: the simulated DSP
# accounts its own CPU time (thread CPU clock around its entry points, a "cpu" line in its trace
# once a second), reported apart from the daemon's; the clock_gettime calls of that accounting
# are left out of the system-call counts. Needs root (capture on lo, strace, apt-get).
#
#   bench/call_bench.sh [BUILD_DIR]      (default build-call; voiced, voicectl and the
#                                         voiced_g7231 module built; wait_floor is built here)
#   CALL_SECONDS   length of the measured call window (default 30)
#   STRACE_SECONDS length of each window under strace (default 10)
#   IDLE_SECONDS   length of the idle window (default 30)
#   NO_BARESIP=1   leave baresip out
#   REORDER_PAIR=1 a second pair of daemons (c, d) with RTP_REORDER=1 in voice.cfg, in a call of its
#                  own at the same time as a and b (which keep the setting off), and the ratio
#                  on/off of their CPU per RTP packet
#   PAIR_BUILD=DIR a second pair of daemons (c, d) run from another build (e.g. the one before a
#                  change), in a call of its own at the same time as a and b, and the ratio of
#                  a and b to c and d (with REORDER_PAIR=1 too, c and d also have RTP_REORDER=1)
#   SIM_CPU=0      no accounting of the simulated DSP (its clock readings cost the daemon a little)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build-call}")
call_s=${CALL_SECONDS:-30}
strace_s=${STRACE_SECONDS:-10}
idle_s=${IDLE_SECONDS:-30}
work=$(mktemp -d /tmp/voiced-bench-XXXXXX)
pids=()
capture_pid=
cleanup() {
  [ -n "$capture_pid" ] && kill -INT "$capture_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# --- measuring -----------------------------------------------------------------------------
# "run_ns voluntary_switches" of all threads of a process.
usage_of() {
  local ns=0 vcs=0 t
  for t in /proc/"$1"/task/*; do
    ns=$((ns + $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0)))
    vcs=$((vcs + $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null || echo 0)))
  done
  echo "$ns $vcs"
}
hwm_of() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }
# System calls of a process (all threads) during N seconds, less the simulator's CPU accounting.
syscalls_of() {
  timeout -s INT "$2" strace -c -f -p "$1" -o "$work/strace-$1-$3.txt" 2>/dev/null || true
  awk '$NF == "total" { t = $4 } $NF == "clock_gettime" { c = $4 } END { print t - c + 0 }' \
    "$work/strace-$1-$3.txt"
}
# The simulated DSP's CPU ns per second of a daemon's root, from the last two "cpu" lines of its
# trace at the start and the end of a window: rate = d(sim_cpu_ns) / d(t_ns).
last_sim_cpu() {
  { grep '"event":"cpu"' "$1/sim/dsp-trace.jsonl" 2>/dev/null || echo '"t_ns":0,"sim_cpu_ns":0'; } | tail -1 |
    sed 's/.*"t_ns":\([0-9]*\).*"sim_cpu_ns":\([0-9]*\).*/\1 \2/'
}
# RTP packets to or from a port in [t0, t1] of the capture.
packets_of() {
  tshark -r "$work/call.pcapng" -d "udp.port==$1,rtp" -Y "rtp && udp.port==$1 && frame.time_epoch >= $2 && frame.time_epoch <= $3" \
    -T fields -e frame.number 2>/dev/null | wc -l
}
# "longest_ms slow_count" of a daemon's main loop since its start, from its status file (written
# once a second while it has a channel); "- -" from a build that does not report them.
passes_of() {
  awk '/^voiced-status / { l = "-"; n = "-"
         for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "longest_pass_ms") l = kv[2]; if (kv[1] == "passes_over_30ms") n = kv[2] }
         print l, n; found = 1 }
       END { if (!found) print "- -" }' "$1/tmp/voiced.status" 2>/dev/null || echo "- -"
}
departures_of() {
  tshark -r "$work/call.pcapng" -d "udp.port==$1,rtp" -Y "rtp && udp.srcport==$1 && frame.time_epoch >= $2 && frame.time_epoch <= $3" \
    -T fields -e frame.time_delta_displayed 2>/dev/null |
    tail -n +2 | awk '{ x = $1 * 1000; s += x; q += x * x; if (x > m) m = x; n++ } END {
      if (n) { mean = s / n; printf "mean %.2f ms, stddev %.2f ms, max %.1f ms", mean, sqrt(q / n - mean * mean), m } }'
}

# --- the processes -------------------------------------------------------------------------
g++ -O2 -o "$work/wait_floor" bench/wait_floor.cpp

declare -A port=([a]=45000 [b]=46000 [c]=48000 [d]=49000) peer=([a]=b [b]=a [c]=d [d]=c) pid
daemons=(a b)
{ [ -n "${REORDER_PAIR:-}" ] || [ -n "${PAIR_BUILD:-}" ]; } && daemons+=(c d)
pair_bin=$(realpath "${PAIR_BUILD:-$bin}")
declare -A bin_of=([a]=$bin [b]=$bin [c]=$pair_bin [d]=$pair_bin)
for p in "${daemons[@]}"; do
  "${bin_of[$p]}/voicectl" provision "$work/$p" > /dev/null
  if [ -n "${REORDER_PAIR:-}" ] && { [ "$p" = c ] || [ "$p" = d ]; }; then
    sed -i 's/^RTP_REORDER=0$/RTP_REORDER=1/' "$work/$p/phone/etc/config/voice.cfg"
    grep -q '^RTP_REORDER=1$' "$work/$p/phone/etc/config/voice.cfg" || { echo "no RTP_REORDER in $p's voice.cfg" >&2; exit 1; }
  fi
  VOICED_SIM_CPU=${SIM_CPU:-1} "${bin_of[$p]}/voiced" --root "$work/$p" > "$work/$p.log" 2>&1 &
  pid[$p]=$!
  pids+=("$!")
done
"$work/wait_floor" &
pid[floor]=$!
pids+=("$!")

# baresip: PCMU only, ptime 20, a tone file as microphone, its own audio bridge as a null
# speaker, auto-answer. Installed from Debian when missing.
baresip_ok=
baresip_why=
declare -A bport=([ba]=5070 [bb]=5080) brtp=([ba]=47000 [bb]=47100)
if [ -n "${NO_BARESIP:-}" ]; then
  baresip_why="left out (NO_BARESIP)"
elif ! command -v baresip > /dev/null && ! DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends baresip > "$work/apt.log" 2>&1; then
  baresip_why="could not be installed (apt-get install baresip failed, see $work/apt.log)"
else
  python3 - "$work/tone.wav" "$((call_s + 2 * strace_s + 60))" <<'EOF'
import math, struct, sys, wave
w = wave.open(sys.argv[1], "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 8000))) for i in range(8000 * int(sys.argv[2]))))
EOF
  for p in ba bb; do
    mkdir -p "$work/$p"
    cat > "$work/$p/config" <<EOF
poll_method epoll
sip_listen 127.0.0.1:${bport[$p]}
audio_player aubridge,null$p
audio_alert aubridge,null$p
audio_source aufile,$work/tone.wav
audio_srate 8000
audio_channels 1
rtp_ports ${brtp[$p]}-$((brtp[$p] + 1))
rtcp_mux no
statmode_default off
module_path /usr/lib/baresip/modules
module g711.so
module aufile.so
module aubridge.so
module_app account.so
module_app menu.so
EOF
    echo "<sip:$p@127.0.0.1:${bport[$p]};transport=udp>;regint=0;answermode=auto;audio_codecs=PCMU;ptime=20" > "$work/$p/accounts"
    : > "$work/$p/contacts"
  done
  baresip -f "$work/bb" < /dev/null > "$work/bb.log" 2>&1 &
  pid[bb]=$!
  pids+=("$!")
  baresip_ok=1
fi

for p in "${daemons[@]}"; do
  for _ in $(seq 100); do grep -q '^passed' "$work/$p.log" 2>/dev/null && break; sleep 0.1; done
done
sleep 2

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "build: $bin"
[ -n "${PAIR_BUILD:-}" ] && echo "build of c and d: $pair_bin"

# --- idle ------------------------------------------------------------------------------------
# Daemon a with no channel; baresip b registered nowhere and without a call.
idle_procs=(a)
[ -n "$baresip_ok" ] && idle_procs+=(bb)
declare -A u0 u1 idle_calls
for p in "${idle_procs[@]}"; do u0[$p]="$(usage_of "${pid[$p]}")"; done
ti0=$(date +%s.%N)
sleep "$idle_s"
for p in "${idle_procs[@]}"; do u1[$p]="$(usage_of "${pid[$p]}")"; done
ti1=$(date +%s.%N)
st=()
for p in "${idle_procs[@]}"; do syscalls_of "${pid[$p]}" "$strace_s" idle > "$work/idle-calls-$p" & st+=($!); done
wait "${st[@]}"
idle_hwm=$(hwm_of "${pid[a]}")
echo "== idle, ${idle_s} s (system calls in a separate ${strace_s} s window)"
printf '%-22s %12s %12s %12s %12s\n' process "CPU %" "syscalls/s" "wake-ups/s" "VmHWM kB"
declare -A idle_cpu idle_sys idle_wake
for p in "${idle_procs[@]}"; do
  x=(${u0[$p]}); y=(${u1[$p]})
  label=$([ "$p" = a ] && echo "voiced (no channel)" || echo "baresip (no call)")
  read -r idle_cpu[$p] idle_sys[$p] idle_wake[$p] < <(awk -v ns=$((y[0]-x[0])) -v v=$((y[1]-x[1])) -v t0="$ti0" -v t1="$ti1" \
      -v c="$(cat "$work/idle-calls-$p")" -v ss="$strace_s" 'BEGIN { s = t1 - t0; printf "%.4f %.1f %.2f\n", ns / (s * 1e7), c / ss, v / s }')
  printf '%-22s %12s %12s %12s %12s\n' "$label" "${idle_cpu[$p]}" "${idle_sys[$p]}" "${idle_wake[$p]}" "$(hwm_of "${pid[$p]}")"
done

# --- the calls -----------------------------------------------------------------------------
tshark -i lo -f "udp portrange ${port[a]}-$((port[a]+1)) or udp portrange ${port[b]}-$((port[b]+1)) or udp portrange ${port[c]}-$((port[c]+1)) or udp portrange ${port[d]}-$((port[d]+1)) or udp portrange ${brtp[ba]}-$((brtp[ba]+1)) or udp portrange ${brtp[bb]}-$((brtp[bb]+1))" \
  -w "$work/call.pcapng" > "$work/tshark.log" 2>&1 &
capture_pid=$!
for _ in $(seq 150); do grep -q 'Capturing on' "$work/tshark.log" && break; sleep 0.1; done
for p in "${daemons[@]}"; do
  # No SIP agent runs, so every 701 idle passes the daemon restarts it and pauses 3 s.
  c=("${bin_of[$p]}/voicectl" --root "$work/$p" --as sip --wait-ms 5000)
  "${c[@]}" create 1 > /dev/null
  "${c[@]}" codec 1 --codec pcmu > /dev/null
  "${c[@]}" route 1 --in handset-in --out handset > /dev/null
  "${c[@]}" rtp 1 --local-port "${port[$p]}" --remote 127.0.0.1 --remote-port "${port[${peer[$p]}]}" --codec pcmu --frames 2 > /dev/null
done
call_procs=("${daemons[@]}" floor)
if [ -n "$baresip_ok" ]; then
  baresip -f "$work/ba" -e "/dial sip:bb@127.0.0.1:${bport[bb]}" < /dev/null > "$work/ba.log" 2>&1 &
  pid[ba]=$!
  pids+=("$!")
  for _ in $(seq 50); do grep -q 'Call established' "$work/ba.log" 2>/dev/null && break; sleep 0.1; done
  if grep -q 'Call established' "$work/ba.log"; then
    call_procs+=(ba bb)
  else
    baresip_ok=
    baresip_why="the baresip call did not come up (see $work/ba.log, $work/bb.log)"
  fi
fi
sleep 2  # past the start of the calls
# The simulator's first CPU account of a call comes a second after its channel opens; the pair
# started last must have one before the window opens.
for p in "${daemons[@]}"; do
  for _ in $(seq 50); do grep -q '"event":"cpu"' "$work/$p/sim/dsp-trace.jsonl" 2>/dev/null && break; sleep 0.1; done
done
declare -A s0 s1
for p in "${daemons[@]}"; do s0[$p]="$(last_sim_cpu "$work/$p")"; done
for p in "${call_procs[@]}"; do u0[$p]="$(usage_of "${pid[$p]}")"; done
t0=$(date +%s.%N)
sleep "$call_s"
for p in "${call_procs[@]}"; do u1[$p]="$(usage_of "${pid[$p]}")"; done
t1=$(date +%s.%N)
for p in "${daemons[@]}"; do s1[$p]="$(last_sim_cpu "$work/$p")"; done
declare -A passes
for p in "${daemons[@]}"; do passes[$p]="$(passes_of "$work/$p")"; done
st=()
for p in "${call_procs[@]}"; do syscalls_of "${pid[$p]}" "$strace_s" call > "$work/call-calls-$p" & st+=($!); done
wait "${st[@]}"
kill -INT "$capture_pid"; wait "$capture_pid" 2>/dev/null || true; capture_pid=

declare -A rtp_port=([a]=${port[a]} [b]=${port[b]} [c]=${port[c]} [d]=${port[d]} [ba]=${brtp[ba]} [bb]=${brtp[bb]})
c_label="voiced c"
d_label="voiced d"
[ -n "${PAIR_BUILD:-}" ] && { c_label+=" (PAIR_BUILD)"; d_label+=" (PAIR_BUILD)"; }
[ -n "${REORDER_PAIR:-}" ] && { c_label+=" (RTP_REORDER=1)"; d_label+=" (RTP_REORDER=1)"; }
declare -A name=([a]="voiced a" [b]="voiced b" [c]="$c_label" [d]="$d_label" [floor]="ppoll 100 Hz floor" [ba]="baresip a" [bb]="baresip b")
declare -A cpu us sys wake simcpu simus owncpu ownus
echo "== in the call, ${call_s} s (system calls in a separate ${strace_s} s window after it)"
printf '%-26s %8s %8s %10s %11s %11s %10s\n' process "CPU %" packets "us/packet" "syscalls/pkt" "wake-ups/s" "VmHWM kB"
for p in "${call_procs[@]}"; do
  x=(${u0[$p]}); y=(${u1[$p]})
  n=0
  [ -n "${rtp_port[$p]:-}" ] && n=$(packets_of "${rtp_port[$p]}" "$t0" "$t1")
  read -r cpu[$p] us[$p] sys[$p] wake[$p] < <(awk -v ns=$((y[0]-x[0])) -v v=$((y[1]-x[1])) -v t0="$t0" -v t1="$t1" -v n="$n" \
      -v c="$(cat "$work/call-calls-$p")" -v ss="$strace_s" 'BEGIN { s = t1 - t0
      printf "%.3f %s %s %.1f\n", ns / (s * 1e7), n ? sprintf("%.1f", ns / 1000 / n) : "-", n ? sprintf("%.2f", c / (n / s * ss)) : sprintf("(%.0f/s)", c / ss), v / s }')
  printf '%-26s %8s %8s %10s %11s %11s %10s\n' "${name[$p]}" "${cpu[$p]}" "$n" "${us[$p]}" "${sys[$p]}" "${wake[$p]}" "$(hwm_of "${pid[$p]}")"
  if [ -n "${port[$p]:-}" ] && [ "${SIM_CPU:-1}" = 1 ]; then
    a0=(${s0[$p]}); a1=(${s1[$p]})
    read -r simcpu[$p] simus[$p] owncpu[$p] ownus[$p] < <(awk -v dt=$((a1[0]-a0[0])) -v dc=$((a1[1]-a0[1])) -v ns=$((y[0]-x[0])) \
        -v t0="$t0" -v t1="$t1" -v n="$n" 'BEGIN { s = t1 - t0; sim = dt > 0 ? dc / dt * s * 1e9 : 0
        printf "%.3f %.1f %.3f %.1f\n", sim / (s * 1e7), sim / 1000 / n, (ns - sim) / (s * 1e7), (ns - sim) / 1000 / n }')
    printf '%-26s %8s %8s %10s\n' "  of which simulated DSP" "${simcpu[$p]}" "" "${simus[$p]}"
    printf '%-26s %8s %8s %10s\n' "  daemon without the DSP" "${owncpu[$p]}" "" "${ownus[$p]}"
  fi
done
for p in "${daemons[@]}"; do
  echo "voiced $p departures on the wire: $(departures_of "${port[$p]}" "$t0" "$t1")"
done
# A pass over 30 ms holds up every call for that long, whatever the averages above say.
for p in "${daemons[@]}"; do
  read -r longest slow <<< "${passes[$p]}"
  if [ "$longest" = - ]; then
    echo "voiced $p main loop: pass times not reported (a build without the pass watchdog)"
  else
    echo "voiced $p main loop since start-up: longest pass ${longest} ms, ${slow} passes over 30 ms"
  fi
done
[ -n "$baresip_ok" ] && for p in ba bb; do
  echo "${name[$p]} departures on the wire: $(departures_of "${brtp[$p]}" "$t0" "$t1")"
done

echo "== ratios (mean of the two of each)"
awk -v ca="${cpu[a]}" -v cb="${cpu[b]}" -v ua="${us[a]}" -v ub="${us[b]}" -v oa="${ownus[a]:-}" -v ob="${ownus[b]:-}" \
    -v oca="${owncpu[a]:-}" -v ocb="${owncpu[b]:-}" -v ya="${sys[a]}" -v yb="${sys[b]}" -v wa="${wake[a]}" -v wb="${wake[b]}" \
    -v cf="${cpu[floor]}" -v wf="${wake[floor]}" -v ok="$baresip_ok" \
    -v cba="${cpu[ba]:-0}" -v cbb="${cpu[bb]:-0}" -v uba="${us[ba]:-0}" -v ubb="${us[bb]:-0}" -v yba="${sys[ba]:-0}" -v ybb="${sys[bb]:-0}" \
    -v wba="${wake[ba]:-0}" -v wbb="${wake[bb]:-0}" 'BEGIN {
  if (oca == "") { oca = ca; ocb = cb; oa = ua; ob = ub }  # no DSP account: the whole process
  c = (ca + cb) / 2; oc = (oca + ocb) / 2; u = (ua + ub) / 2; o = (oa + ob) / 2; y = (ya + yb) / 2; w = (wa + wb) / 2
  printf "ours/floor: CPU %.2f (whole process), %.2f (without the DSP); wake-ups %.2f\n", c / cf, oc / cf, w / wf
  if (ok) {
    bc = (cba + cbb) / 2; bu = (uba + ubb) / 2; by = (yba + ybb) / 2; bw = (wba + wbb) / 2
    printf "ours/baresip: CPU per RTP packet %.2f (whole process, aim <= 0.4), %.2f (without the DSP, aim <= 0.25); syscalls per packet %.2f; wake-ups %.2f\n",
      u / bu, o / bu, y / by, w / bw
  }
}'
if [ -n "${REORDER_PAIR:-}" ] || [ -n "${PAIR_BUILD:-}" ]; then
  what=$([ -n "${REORDER_PAIR:-}" ] && echo "RTP_REORDER on/off" || echo "this build / PAIR_BUILD")
  [ -n "${REORDER_PAIR:-}" ] && [ -n "${PAIR_BUILD:-}" ] && what="PAIR_BUILD with RTP_REORDER / this build without"
  awk -v what="$what" -v ua="${us[a]}" -v ub="${us[b]}" -v uc="${us[c]}" -v ud="${us[d]}" -v oa="${ownus[a]:-}" -v ob="${ownus[b]:-}" \
      -v oc="${ownus[c]:-}" -v od="${ownus[d]:-}" 'BEGIN {
    if (what == "this build / PAIR_BUILD") {
      printf "%s (a, b against c, d): CPU per RTP packet %.2f (whole process)", what, (ua + ub) / (uc + ud)
      if (oa != "") printf ", %.2f (without the DSP)", (oa + ob) / (oc + od)
    } else {
      printf "%s (c, d against a, b): CPU per RTP packet %.2f (whole process)", what, (uc + ud) / (ua + ub)
      if (oa != "") printf ", %.2f (without the DSP)", (oc + od) / (oa + ob)
    }
    printf "\n"
  }'
fi
[ -z "$baresip_ok" ] && echo "baresip: ${baresip_why}"
echo "idle peak RSS of voiced: ${idle_hwm} kB (aim <= 8192)"
echo "files: $work"
