#!/usr/bin/env bash
# The installed library as a newcomer meets it, with the README's own words:
#   1. cmake --install of the build into a new temporary prefix;
#   2. the README's C example (session.c), its config.ini and its CMakeLists.txt taken from the
#      fenced blocks of README.md, and built with the README's two build blocks: once with
#      pkg-config, once with find_package(TarnCloud); a compiler warning fails;
#   3. both programs run against the cloud emulator: connected, listed the devices, sent
#      123#DEADBEEF (which the simulated gateway must have received) and printed frames;
#   4. the installed tcloud loads the installed library and reports its version, and so does a
#      copy of it in another folder.
#
#   scripts/check-install.sh [BUILD_DIR]     (default build/; CTest runs it, label "install")
#
# A README block is named by the line "<!-- README example: NAME -->" right before its fence.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
emulator="$root/tools/emulator/tarn_emulator.py"
# Debian's interpreter first: the emulator's MQTT client (python3-paho-mqtt) lives there.
python3() { if [[ -x /usr/bin/python3 ]]; then /usr/bin/python3 "$@"; else command python3 "$@"; fi; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-install.XXXXXX")
cleanup() {
  if [[ -f "$work/emulator/state.json" ]]; then
    python3 "$emulator" stop --dir "$work/emulator" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  printf 'check-install: FAILED: %s\n' "$*" >&2
  exit 1
}
step() { printf 'check-install: %s\n' "$*"; }

# extract NAME: the README block of that name on standard output.
extract() {
  awk -v marker="<!-- README example: $1 -->" '
    want == 2 && /^```$/ { found = 1; exit }
    want == 2 { print; next }
    want == 1 { if ($0 ~ /^```/) { want = 2; next } else exit }
    $0 == marker { want = 1 }
    END { exit found ? 0 : 1 }' "$root/README.md" || fail "README.md has no block '$1'"
}

# The README installs under ~/tarncloud; here home is a folder of the run.
home="$work/home"
prefix="$home/tarncloud"
app="$work/app"
mkdir -p "$home" "$app"
version=$(sed -n 's/^#define TARN_LIBRARY_VERSION "\(.*\)"$/\1/p' "$root/include/tarncloud.h")

step "cmake --install $build_dir --prefix $prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }

# The emulator first: config.ini names its CA, in the README as /home/alice/tarnemu/ca.pem.
python3 "$emulator" start --dir "$work/emulator" --watch-pid $$ >/dev/null
read -r rest_port cred_port < <(python3 -c '
import json, sys
state = json.load(open(sys.argv[1]))
print(state["rest_port"], state["cred_port"])' "$work/emulator/state.json")
password=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accounts"][0]["password"])' \
  "$root/tools/emulator/accounts.json")
ctl() { python3 "$emulator" ctl --dir "$work/emulator" "$@"; }

extract session.c >"$app/session.c"
extract CMakeLists.txt >"$app/CMakeLists.txt"
extract config.ini | sed "s|/home/alice/tarnemu/|$work/emulator/|" >"$app/config.ini"
grep -q "cafile=$work/emulator/ca.pem" "$app/config.ini" ||
  fail "the README's config.ini does not name /home/alice/tarnemu/ca.pem"

# build NAME: runs the README's build block NAME in the program's folder; no warning allowed.
build() {
  extract "$1" >"$work/$1"
  step "building session.c with the README's $1"
  local status=0
  (cd "$app" && HOME="$home" CFLAGS=-Werror bash -euo pipefail "$work/$1") >"$work/$1.log" 2>&1 ||
    status=$?
  if [[ $status -ne 0 ]] || grep -qi 'warning' "$work/$1.log"; then
    cat "$work/$1.log"
    fail "the README's $1 (status $status)"
  fi
}

# run PROGRAM: the program against the emulator, from wherever it lies (config.ini beside it).
run() {
  local program=$1 status=0
  step "running ${program#"$work/"}"
  TCLOUD_PASSWORD="$password" "$program" 127.0.0.1 "$rest_port" "$cred_port" demo \
    >"$work/run.log" 2>&1 || status=$?
  sed 's/^/    /' "$work/run.log" | head -n 8
  [[ $status -eq 0 ]] || fail "${program#"$work/"} exited $status"
  for text in "library $version, header $version" "account demo: 2 devices" \
    "sent 1 of 1 frame (123#DEADBEEF)"; do
    grep -qF -- "$text" "$work/run.log" || fail "${program#"$work/"} did not print '$text'"
  done
  grep -q '^([0-9]*\.[0-9]\{6\}) ' "$work/run.log" ||
    fail "${program#"$work/"} received no frame while the gateways streamed"
}

ctl stream start interval_ms=100 >/dev/null
build build-pkg-config.sh
run "$app/session"
build build-cmake.sh
run "$app/build/session"
ctl stream stop >/dev/null

# The simulated gateway received the frame from each program.
received=$(ctl published devid=TG2C0001 hex=false | python3 -c '
import json, sys
print(sum(1 for package in json.load(sys.stdin) for r in package.get("records", [])
          if r.get("id") == 0x123 and r.get("data") == "deadbeef" and package.get("crc_ok")))')
[[ $received -eq 2 ]] || fail "the gateway received 123#DEADBEEF $received times, not 2"

# The installed tcloud: finds the installed library beside its prefix and reports both versions.
step "installed tcloud --version"
tcloud_version=$("$prefix/bin/tcloud" --version 2>&1) || fail "tcloud --version: $tcloud_version"
grep -qF "library $prefix/" <<<"$tcloud_version" &&
  grep -qF "libTarnCloud.so.1: $version" <<<"$tcloud_version" ||
  fail "the installed tcloud did not load the installed library: $tcloud_version"

# A copy of it elsewhere, as the README suggests for a tcloud of one's own: still the installed
# library (through the prefix's lib folder in its run path), never the build folder's.
step "a copy of the installed tcloud, away from the prefix, --version"
mkdir -p "$work/elsewhere"
cp "$prefix/bin/tcloud" "$work/elsewhere/tcloud"
tcloud_version=$(cd / && "$work/elsewhere/tcloud" --version 2>&1) ||
  fail "copied tcloud --version: $tcloud_version"
grep -qF "library $prefix/" <<<"$tcloud_version" &&
  grep -qF "libTarnCloud.so.1: $version" <<<"$tcloud_version" ||
  fail "a copy of the installed tcloud did not load the installed library: $tcloud_version"

step "passed"
