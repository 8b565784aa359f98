#!/usr/bin/env bash
# Builds Tarnwick and runs every test: a normal build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# The format is part of the test: clang-format's dry run fails on any file out of shape.
git ls-files '*.cpp' '*.h' | xargs clang-format-14 --dry-run -Werror
# So is the folder order: no include from a folder above, no circle (README, "Layout").
python3 scripts/include-order.py

jobs=$(nproc)
run_suite() {
  local dir=$1
  TARNWICK_REQUIRE_E2E="${TARNWICK_REQUIRE_E2E:-1}" ./scripts/loopback-only.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
run_suite build

# The Debian package, installed and started as a new user would; it needs root for apt-get.
if [ "$(id -u)" -eq 0 ]; then
  ./scripts/package-test.sh
elif [ "${TARNWICK_REQUIRE_E2E:-1}" != 0 ]; then
  echo "The package test needs root (apt-get install)." >&2
  exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON
cmake --build build-asan -j "$jobs"
run_suite build-asan

if [ -f fuzz/CMakeLists.txt ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_FUZZ=ON \
    -DCMAKE_CXX_COMPILER=clang++-14
  cmake --build build-fuzz -j "$jobs" --target fuzz-smoke
fi
echo "All tests passed."
