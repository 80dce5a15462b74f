#!/usr/bin/env bash
# The unit and end-to-end tests under ThreadSanitizer, built with clang in build-tsan/.
#
# Every process the tests start (programs that re-run themselves as *Child suites or from a
# temporary folder of their own, hosts loading libTarnCloud.so) inherits TSAN_OPTIONS and
# writes its reports into one folder; any report there fails the run, also one from a child
# whose exit status no parent looked at. Before the tests, a deliberate race in a child process
# (tests/tsan/race_canary.cpp) must show up in a folder of its own, or the checking is broken.
# Without clang the step says so and succeeds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TSAN_BUILD_DIR:-$root/build-tsan}
clang_cxx=${TSAN_CXX:-$(command -v clang++-14 || command -v clang++ || true)}
clang_cc=${TSAN_CC:-$(command -v clang-14 || command -v clang || true)}
if [[ -z "$clang_cxx" || -z "$clang_cc" ]]; then
  echo "tsan: no clang on this machine; the ThreadSanitizer step is left out"
  exit 0
fi

reports=$build_dir/tsan-reports
rm -rf "$reports"
mkdir -p "$reports/canary" "$reports/tests"
tsan_options="halt_on_error=0 second_deadlock_stack=1 history_size=4"

# Configure and build only (no tests yet): test.sh with a filter that selects nothing.
export TARN_SKIP_WINDOWS=1 BUILD_DIR=$build_dir
export EXTRA_CMAKE_ARGS="-DCMAKE_C_COMPILER=$clang_cc -DCMAKE_CXX_COMPILER=$clang_cxx -DTARN_TSAN=ON -DTARN_BUILD_BENCH=OFF"
CTEST_ARGS="-R ^\$ --no-tests=ignore" "$root/scripts/test.sh"

TSAN_OPTIONS="$tsan_options log_path=$reports/canary/tsan" "$build_dir/tests/tsan_race_canary"
if ! grep -qs "WARNING: ThreadSanitizer: data race" "$reports"/canary/tsan.* ||
    ! grep -qs "CheckRepeat" "$reports"/canary/tsan.*; then
  echo "tsan: the deliberate race of a child process was not reported; the check is broken"
  exit 1
fi
echo "tsan: the deliberate race in a child process was caught"

status=0
TSAN_OPTIONS="$tsan_options log_path=$reports/tests/tsan" \
  ctest --test-dir "$build_dir" --output-on-failure -j "${JOBS:-$(nproc)}" -L "unit|e2e" || status=$?
found=("$reports"/tests/tsan.*)
if [[ -e "${found[0]}" ]]; then
  echo "tsan: ${#found[@]} report files from the tests:"
  cat "${found[@]}"
  exit 1
fi
[[ $status -eq 0 ]] || exit "$status"
echo "tsan: no reports"
