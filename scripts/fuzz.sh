#!/usr/bin/env bash
# The libFuzzer targets of tests/fuzz and tcloud's (tools/tcloud/tests), built with clang in
# build-fuzz/ under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz.sh                       replay each target's corpus, then fuzz each target for
#                                         FUZZ_SECONDS (default 30), JOBS targets at a time
#   scripts/fuzz.sh 1800 inbound_fuzz     a long run: that target (or all, with no names) for
#                                         1800 s; new inputs collect in build-fuzz/fuzz-work/
#   scripts/fuzz.sh --seeds               rewrite tests/fuzz/corpus/*/ from the seed writers
# An input that breaks a target is kept in build-fuzz/fuzz-artifacts/ and fails the run; copy it
# into the target's corpus folder once the fault is mended, so that every replay runs it.
# Without clang the script says so and succeeds: every build's unit tests replay the corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${JOBS:-2}
clang_cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}
clang_cc=${FUZZ_CC:-$(command -v clang-14 || command -v clang || true)}

if [[ -z "$clang_cxx" || -z "$clang_cc" ]]; then
  echo "fuzz: no clang on this machine; the libFuzzer targets are not built (the corpus is"
  echo "fuzz: still replayed by the unit tests)"
  exit 0
fi

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
CC=$clang_cc CXX=$clang_cxx cmake -S "$root" -B "$build_dir" -G Ninja -DTARN_FUZZ=ON \
  -DTARN_WERROR=$werror -DTARN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target fuzz
fuzz_bin=$build_dir/tests/fuzz
corpus=$root/tests/fuzz/corpus

if [[ "${1:-}" == "--seeds" ]]; then
  for source in "$root"/tests/fuzz/*_fuzz.cpp "$root"/tools/tcloud/tests/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    cmake --build "$build_dir" -j "$jobs" --target "${name}_replay"
    rm -rf "${corpus:?}/$name"
    "$fuzz_bin/${name}_replay" --write-seeds "$corpus/$name"
  done
  exit 0
fi

seconds=${1:-${FUZZ_SECONDS:-30}}
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in "$root"/tests/fuzz/*_fuzz.cpp "$root"/tools/tcloud/tests/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
artifacts=$build_dir/fuzz-artifacts
work=$build_dir/fuzz-work
logs=$build_dir/fuzz-logs
mkdir -p "$artifacts" "$work" "$logs"

# One target: the corpus once, then fuzzing from it. New inputs go to the work folder, so the
# tree's corpus stays as it is. Standard output is closed: the code under test writes its
# diagnostics there.
run_target() {
  local name=$1 seconds=$2
  mkdir -p "$work/$name" "$artifacts/$name"
  local options=(-close_fd_mask=1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 "-artifact_prefix=$artifacts/$name/")
  if ! "$fuzz_bin/$name" "${options[@]}" -runs=0 "$corpus/$name" >"$logs/$name.replay" 2>&1; then
    echo "fuzz: $name: the corpus replay failed; see $logs/$name.replay"
    tail -n 30 "$logs/$name.replay"
    return 1
  fi
  if ! "$fuzz_bin/$name" "${options[@]}" "-max_total_time=$seconds" "$work/$name" \
      "$corpus/$name" >"$logs/$name.log" 2>&1; then
    echo "fuzz: $name: an input broke the target; kept in $artifacts/$name/"
    grep -E "ERROR|contract broken|SUMMARY|^    #[0-9]+ " "$logs/$name.log" | head -n 40
    return 1
  fi
  local executed coverage features
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log")
  coverage=$(grep -E '#[0-9]+[[:space:]]+DONE' "$logs/$name.log" | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+).*/\1 \2/')
  read -r coverage features <<<"${coverage:-? ?}"
  printf 'fuzz: %-24s %6ss %12s runs  cov %5s  ft %6s  corpus %s\n' "$name" "$seconds" \
    "$executed" "$coverage" "$features" "$(find "$work/$name" -type f | wc -l)"
}
export -f run_target
export fuzz_bin corpus work artifacts logs

echo "fuzz: ${#targets[@]} targets, $seconds s each, $jobs at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$1" "$2"' _ {} "$seconds"
