#!/usr/bin/env bash
# Checks a built TarnCloud.dll from the outside, with objdump:
#   - its export table holds exactly the 26 names of include/tarncloud_exports.h, undecorated;
#   - it imports only Windows system DLLs (KERNEL32, WS2_32 and the C run-time among them, and
#     nothing from MinGW: no libstdc++, libgcc, winpthread or zlib DLL).
#   tests/win32/check_dll.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dll=${1:?build folder}/TarnCloud.dll
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
failures=0
fail() { echo "check_dll: FAILED: $*"; failures=$((failures + 1)); }

[[ -f "$dll" ]] || { echo "check_dll: FAILED: no $dll"; exit 1; }
dump=$("$objdump" -p "$dll")

grep -q 'file format pei-i386' <<<"$("$objdump" -f "$dll")" || fail "not a 32-bit Windows DLL"

expected=$(sed -nE 's/^[[:space:]]*X\(([A-Z_]*), *([A-Za-z]+), *[0-9]+\).*$/\1\2/p' \
  "$root/include/tarncloud_exports.h" | LC_ALL=C sort)
actual=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
  sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\] (.*)$/\1/p' | LC_ALL=C sort)
if [[ "$(wc -l <<<"$expected")" -ne 26 ]]; then
  fail "tarncloud_exports.h lists $(wc -l <<<"$expected") names, not 26"
fi
if [[ "$expected" != "$actual" ]]; then
  fail "export table differs from tarncloud_exports.h:"
  diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /' || true
fi

imports=$(sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' <<<"$dump" | tr '[:lower:]' '[:upper:]' |
  LC_ALL=C sort -u)
allowed="ADVAPI32.DLL BCRYPT.DLL CRYPT32.DLL KERNEL32.DLL MSVCRT.DLL WS2_32.DLL"
for name in $imports; do
  [[ " $allowed " == *" $name "* ]] || fail "imports $name, which is not a Windows system DLL"
done
for name in KERNEL32.DLL WS2_32.DLL MSVCRT.DLL; do
  grep -qx "$name" <<<"$imports" || fail "does not import $name"
done

if [[ $failures -eq 0 ]]; then
  echo "check_dll: $(wc -l <<<"$actual") exports as in tarncloud_exports.h; imports: $(echo $imports)"
fi
exit $((failures > 0))
