#!/usr/bin/env bash
# Voice quality of a PCMU call between two simulated phones, clean and through the impairment
# relay, with RTP_REORDER off and on, side by side (see bench/call_quality_bench.cpp for what each
# column means).
#
#   bench/call_quality.sh [BUILD_DIR]     (default build/plain; configured with the tests on)
#   CALL_SECONDS  length of each call (default 20)
#   NETWORKS      networks to run, e.g. 02 (0 = clean, 1 = 40 ms + sigma 20 ms / 3 %,
#                 2 = 60 ms + sigma 60 ms / 8 %, 3 = 2 % loss in bursts of 3-6); default all
#   VERBOSE=1     the correlation and delay of every 2-s window
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
cmake --build "$build" -j2 --target call_quality_bench voiced voicectl > /dev/null
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/tests/call_quality_bench" --gtest_brief=1
