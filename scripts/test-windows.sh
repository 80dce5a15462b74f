#!/usr/bin/env bash
# The 32-bit Windows build and its tests under Wine, in one command:
#   1. scripts/bootstrap-windows.sh (cross compiler, Wine, cross-built dependencies, cached);
#   2. configure and build in build-win32/ with cmake/toolchain-i686-mingw32.cmake;
#   3. TarnCloud.dll checked from the outside (exports, imported DLLs) and linked through its
#      import library by a C host;
#   4. every unit test program and the Windows platform tests run under Wine;
#   5. the end-to-end scenarios: a Windows host loads TarnCloud.dll by name and talks to the
#      cloud emulator and mosquitto running natively on loopback.
#
#   scripts/test-windows.sh
#   WIN_BUILD_DIR=... WIN_CMAKE_ARGS="-DTARN_WIN_CDECL=ON" scripts/test-windows.sh
#
# Exits 0 with "skipped: ..." only when the toolchain or Wine cannot be installed here; any
# failure of the build or of a test fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${WIN_BUILD_DIR:-$root/build-win32}
jobs=${JOBS:-$(nproc)}
cache=${TARN_WIN_CACHE:-/var/cache/tarncloud-win}

bootstrap_status=0
"$root/scripts/bootstrap-windows.sh" || bootstrap_status=$?
if [[ $bootstrap_status -eq 3 ]]; then
  echo "skipped: the Windows cross toolchain or Wine cannot be installed on this machine"
  exit 0
elif [[ $bootstrap_status -ne 0 ]]; then
  echo "test-windows: FAILED: bootstrap-windows.sh exited $bootstrap_status" >&2
  exit "$bootstrap_status"
fi
command -v wine >/dev/null || { echo "skipped: no wine after the bootstrap"; exit 0; }

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
# shellcheck disable=SC2086
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw32.cmake" \
  -DTARN_WERROR=$werror -DTARN_BUILD_BENCH=OFF ${WIN_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"

# ---- Wine: one 32-bit prefix, made once per machine and reused -------------------------------
export WINEPREFIX=${TARN_WINEPREFIX:-$cache/wine-i386}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "test-windows: creating the Wine prefix $WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot --init >/dev/null 2>&1
  # wineboot leaves its own wine server running for a few seconds; the persistent one below
  # cannot start while it lives
  wineserver -w
fi
# One wine server for the whole run: it stays while programs come and go, and ends by itself
# five seconds after the last one.
wineserver -p5

passed=0
failed=0
failed_names=()
record() {  # record NAME STATUS
  if [[ $2 -eq 0 ]]; then
    passed=$((passed + 1))
    echo "test-windows: PASSED $1"
  else
    failed=$((failed + 1))
    failed_names+=("$1")
    echo "test-windows: FAILED $1 (exit $2)"
  fi
}
run() {  # run NAME COMMAND...: runs the command with a time limit and records the outcome
  local name=$1 status=0
  shift
  timeout --kill-after=10 "${TEST_TIMEOUT:-300}" "$@" || status=$?
  record "$name" "$status"
}

run "TarnCloud.dll exports and imports" "$root/tests/win32/check_dll.sh" "$build_dir"

win_tests="$build_dir/tests/win32"
cp "$build_dir/TarnCloud.dll" "$win_tests/"
run "import library (implib_check.exe)" wine "$win_tests/implib_check.exe"

mapfile -t programs < <(find "$build_dir/tests" -maxdepth 1 -name '*_tests.exe' | sort)
programs+=("$win_tests/win32_platform_tests.exe")
for program in "${programs[@]}"; do
  # Each program from a folder of its own: tests that look beside the executable find only
  # their own files there.
  run_dir=$(mktemp -d "$build_dir/wine-run.XXXXXX")
  cp "$program" "$run_dir/"
  run "$(basename "$program") under Wine" \
    bash -c 'cd "$1" && wine "./$2" --gtest_brief=1' _ "$run_dir" "$(basename "$program")"
  rm -rf "$run_dir"
done

# The TLS policy table, on the DLL's back end (mbedtls), against the same servers as on Linux.
run "TLS policy under Wine (tls_policy.py)" \
  python3 "$root/tests/iot/tls_policy.py" --probe "$win_tests/tls_probe.exe" --wine

if [[ -f "$root/tools/emulator/tarn_emulator.py" ]]; then
  run "end-to-end under Wine (e2e_wine.py)" \
    python3 "$root/tests/win32/e2e_wine.py" --build "$build_dir"
else
  echo "test-windows: no cloud emulator in tools/emulator: end-to-end scenarios not run"
  record "end-to-end under Wine (no emulator)" 1
fi

# ---- the cdecl build option: same export names, a host built for cdecl drives it -------------
if [[ "${WIN_SKIP_CDECL:-}" != 1 ]]; then
  cdecl_dir=${WIN_CDECL_BUILD_DIR:-$root/build-win32-cdecl}
  cdecl_status=0
  cmake -S "$root" -B "$cdecl_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw32.cmake" \
    -DTARN_WERROR=$werror -DTARN_BUILD_BENCH=OFF -DTARN_WIN_CDECL=ON >/dev/null &&
    cmake --build "$cdecl_dir" -j "$jobs" --target TarnCloud implib_check tarn_e2e_host ||
    cdecl_status=$?
  record "cdecl build (TARN_WIN_CDECL=ON)" "$cdecl_status"
  if [[ $cdecl_status -eq 0 ]]; then
    run "cdecl TarnCloud.dll exports and imports" "$root/tests/win32/check_dll.sh" "$cdecl_dir"
    cp "$cdecl_dir/TarnCloud.dll" "$cdecl_dir/tests/win32/"
    run "cdecl import library (implib_check.exe)" wine "$cdecl_dir/tests/win32/implib_check.exe"
    if [[ -f "$root/tools/emulator/tarn_emulator.py" ]]; then
      run "cdecl end-to-end under Wine" python3 "$root/tests/win32/e2e_wine.py" \
        --build "$cdecl_dir" WineEndToEnd.test_connect_receive_every_kind_and_transmit
    fi
  fi
fi

echo
if [[ $failed -gt 0 ]]; then
  printf 'test-windows: failed: %s\n' "${failed_names[@]}"
fi
echo "windows: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
