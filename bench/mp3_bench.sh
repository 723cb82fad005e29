#!/usr/bin/env bash
# MP3 decoding speed: seconds of audio decoded per CPU second for a 44.1 kHz stereo file turned
# into 8 kHz mono mu-law, by the daemon's decoder (bench/mp3_bench.cpp) and, in the same run, by
# mpg123, madplay and ffmpeg. Process start-up is left out the same way for all four: each also
# decodes a 1-second file, and that run's CPU time (user + system, of the child) is subtracted.
# Rounds alternate between the programs so that load from other processes falls on all alike;
# the best round of each counts.
#
#   cmake --build BUILD --target voiced_lib
#   bash bench/mp3_bench.sh BUILD            # SECONDS_OF_AUDIO=120 ROUNDS=5
set -euo pipefail

build=${1:?usage: mp3_bench.sh BUILD_DIR}
seconds=${SECONDS_OF_AUDIO:-120}
rounds=${ROUNDS:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

g++ -O2 -std=c++20 -I"$here/src" "$here/bench/mp3_bench.cpp" "$build/libvoiced_lib.a" \
  $(pkg-config --libs mad) -o "$work/mp3_bench"

make_mp3() {  # seconds file
  sox -n -r 44100 -c 2 -b 16 "$work/tmp.wav" synth "$1" sine 440 sine 1000 vol 0.5
  lame --quiet -b 128 "$work/tmp.wav" "$2"
  rm -f "$work/tmp.wav"
}
make_mp3 "$seconds" "$work/long.mp3"
make_mp3 1 "$work/short.mp3"

python3 - "$work" "$seconds" "$rounds" <<'PY'
import resource, subprocess, sys
work, seconds, rounds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
peers = {
    "voiced":  lambda f: [f"{work}/mp3_bench", f],
    "mpg123":  lambda f: ["mpg123", "-q", "-m", "-r", "8000", "-e", "ulaw", "-s", f],
    "madplay": lambda f: ["madplay", "-Q", "-m", "-R", "8000", "-o", "snd:-", f],
    "ffmpeg":  lambda f: ["ffmpeg", "-nostdin", "-v", "quiet", "-i", f, "-ar", "8000", "-ac", "1", "-f", "mulaw", "-"],
}

def cpu(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

best = {p: 0.0 for p in peers}
for _ in range(rounds):
    for name, argv in peers.items():
        long_cpu = cpu(argv(f"{work}/long.mp3"))
        short_cpu = cpu(argv(f"{work}/short.mp3"))
        decode = max(long_cpu - short_cpu, 1e-6)
        best[name] = max(best[name], (seconds - 1) / decode)

print(f"{seconds:.0f} s of 44.1 kHz stereo MP3 (128 kbit/s) to 8 kHz mono mu-law, best of {rounds} rounds")
print("decoder   audio s per CPU s   ratio voiced/decoder")
for name, speed in best.items():
    print(f"{name:8s}  {speed:10.0f}          {best['voiced'] / speed:6.2f}")
PY
