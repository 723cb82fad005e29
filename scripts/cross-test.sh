#!/usr/bin/env bash
# Builds voiced for the phone's CPU (mipsel-linux-gnu, the device platform, no simulator) and
# runs its unit tests under qemu-user. Installs what is missing first (scripts/install-cross-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-cross-deps.sh

# The target is little-endian and the build says so, at configure time and at compile time: the
# same sources built big-endian (-EB; compiled only, the libraries are little-endian) are refused.
eb_dir=$(mktemp -d)
trap 'rm -rf "$eb_dir"' EXIT
if cmake -S . -B "$eb_dir" --toolchain cmake/mipsel-linux-gnu.cmake -DCMAKE_C_FLAGS=-EB \
     -DCMAKE_CXX_FLAGS=-EB -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY > "$eb_dir/log" 2>&1 ||
   ! grep -q "needs a little-endian target" "$eb_dir/log"; then
  echo "a big-endian configure was not refused" >&2
  exit 1
fi
if mipsel-linux-gnu-g++ -EB -std=c++20 -fsyntax-only src/platform/byte_order_check.cpp 2> /dev/null; then
  echo "a big-endian compile was not refused" >&2
  exit 1
fi
echo "== a big-endian build is refused (configure and compile)"

launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset mipsel "${launcher[@]}" > /dev/null
cmake --build --preset mipsel -j"$(nproc 2>/dev/null || echo 2)"
echo "== tests: mipsel build under $(qemu-mipsel-static --version | head -n 1)"
ctest --preset mipsel
