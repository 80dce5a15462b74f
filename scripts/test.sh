#!/usr/bin/env bash
# Everything on a fresh Debian machine: dependencies, configure, build, every test.
#   scripts/test.sh            build in build/ and run every test
#   BUILD_DIR=... EXTRA_CMAKE_ARGS="..." scripts/test.sh   another folder or options
# After the Linux tests it cross-builds TarnCloud.dll and runs its tests under Wine
# (scripts/test-windows.sh); TARN_SKIP_WINDOWS=1 leaves that out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}

"$root/scripts/bootstrap.sh"

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
# shellcheck disable=SC2086
cmake -S "$root" -B "$build_dir" -G Ninja -DTARN_WERROR=$werror ${EXTRA_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" ${CTEST_ARGS:-}

if [[ "${TARN_SKIP_WINDOWS:-0}" != "1" ]]; then
  "$root/scripts/test-windows.sh"
fi
