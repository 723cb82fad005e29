#!/usr/bin/env bash
# Installs what is missing, builds voiced twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0
for variant in plain asan; do
  dir=build/$variant
  # No debug information: it only slows the build; a failing test is re-run by hand with it.
  flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2)
  [ "$variant" = asan ] && flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DVOICED_SANITIZE=ON)
  cmake -S . -B "$dir" "${flags[@]}" > /dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== tests: $variant build"
  # Leaks inside the system libraries are not ours to fix; our own are still reported.
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  if ! ctest --test-dir "$dir" --output-on-failure -j2 --timeout 300; then
    status=1
  fi
done
exit $status
