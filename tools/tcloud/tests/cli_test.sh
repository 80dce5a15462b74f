#!/usr/bin/env bash
# tcloud against the local cloud emulator: the exit status and message of every connect
# result, usage errors caught before any connect, and a short dump and send.
#   cli_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
source_dir=$2
emulator="$source_dir/tools/emulator/tarn_emulator.py"
# Debian's interpreter first: the emulator's MQTT client (python3-paho-mqtt) lives there.
python3() { if [[ -x /usr/bin/python3 ]]; then /usr/bin/python3 "$@"; else command python3 "$@"; fi; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tcloud-cli.XXXXXX")
# tcloud and the library in a folder of their own: config.ini and cloud.log go there.
cp "$build_dir/tcloud" "$build_dir/libTarnCloud.so" "$work/"
tcloud="$work/tcloud"
failures=0

cleanup() {
  for folder in "$work/emulator" "$work/many"; do
    if [[ -f "$folder/state.json" ]]; then
      python3 "$emulator" stop --dir "$folder" >/dev/null 2>&1 || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# expect STATUS TEXT COMMAND...: the command ends with STATUS and its output holds TEXT.
expect() {
  local want=$1 text=$2
  shift 2
  local status=0
  "$@" >"$work/out" 2>&1 </dev/null || status=$?
  if [[ "$status" -ne "$want" ]] || ! grep -qF -- "$text" "$work/out"; then
    printf 'FAIL: %s\n  wanted status %s and "%s", got status %s:\n' "$*" "$want" "$text" "$status"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  else
    printf 'ok: %s -> %s\n' "$*" "$status"
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# ---- usage, caught before anything connects --------------------------------------------------
expect 0 "usage: tcloud COMMAND" "$tcloud" --help
for command in devices dump send config serve; do
  expect 0 "usage: tcloud $command" "$tcloud" "$command" --help
  expect 0 "usage: tcloud $command" "$tcloud" help "$command"
done
expect 64 "usage: tcloud COMMAND" "$tcloud"
expect 64 "unknown command 'list'" "$tcloud" list
expect 64 "unknown option --frobnicate" "$tcloud" devices --frobnicate
expect 64 "no user name" env -u TCLOUD_USER "$tcloud" devices
expect 64 "frame '123#123': bad data" "$tcloud" send 0 1 123#123 --user demo
expect 64 "frame '800#11': bad identifier" "$tcloud" send 0 1 800#11 --user demo
expect 64 "give a device INDEX" "$tcloud" dump --user demo
expect 64 "bad channel list '0,16'" "$tcloud" dump 0 0,16 --user demo
expect 64 "bad --listen 'http://127.0.0.1:1'" "$tcloud" serve --user demo --listen http://127.0.0.1:1
expect 64 "--bus takes NAME=DEVICE:CHANNEL, not 'engine'" "$tcloud" serve --user demo --bus engine
expect 64 "bus name 'a_name_of_17_chars': 1 to 16 characters" "$tcloud" serve --user demo \
  --bus a_name_of_17_chars=0:1
expect 64 "--bus b=0:1: each name and each channel once" "$tcloud" serve --user demo \
  --bus a=0:1 --bus b=0:1
expect 64 "--bus x=0:16: DEVICE is 0-255 and CHANNEL 0-15" "$tcloud" serve --user demo --bus x=0:16
# A port in use fails before anything logs in (nothing listens at the REST port given).
# (The interpreter itself, not the function above: $! must be its pid, or the kill below ends
# only a subshell and the listener holds ctest's pipe for its 30 s.)
busy_python=$([[ -x /usr/bin/python3 ]] && echo /usr/bin/python3 || command -v python3)
"$busy_python" -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(30)' \
  >"$work/busy-port" &
busy_pid=$!
for _ in $(seq 50); do [[ -s "$work/busy-port" ]] && break; sleep 0.1; done
expect 1 "cannot listen on 127.0.0.1:$(cat "$work/busy-port"): Address already in use" env TCLOUD_PASSWORD=x \
  "$tcloud" serve --user demo --listen "127.0.0.1:$(cat "$work/busy-port")" --rest-server "127.0.0.1:$(free_port)"
kill "$busy_pid"
# No password file, no TCLOUD_PASSWORD and no terminal to ask on.
expect 64 "no password" env -u TCLOUD_PASSWORD setsid -w "$tcloud" devices --user demo \
  --rest-server "127.0.0.1:$(free_port)"
expect 1 "cannot load /nonexistent/libTarnCloud.so" env TCLOUD_PASSWORD=x "$tcloud" devices \
  --user demo --lib /nonexistent/libTarnCloud.so
# Server addresses: a URL or a malformed address is a usage error; IPv6 goes in brackets.
expect 64 "bad REST server 'https://127.0.0.1:42483': give HOST[:PORT] without a scheme" \
  "$tcloud" devices --user demo --rest-server https://127.0.0.1:42483
expect 64 "bad MQTT-credential server '::1:8143': put an IPv6 address in brackets" \
  "$tcloud" devices --user demo --mqtt-server ::1:8143
# Passwords: never from the command line, never empty.
expect 64 "give --password-file FILE" "$tcloud" devices --user demo --password x
(umask 077 && : >"$work/empty-password")
expect 64 "the password file $work/empty-password is empty" env TCLOUD_PASSWORD_FILE="$work/empty-password" \
  "$tcloud" devices --user demo --rest-server "127.0.0.1:$(free_port)"
# The header's version and the loaded library's own, read through TARN_REF_LIBRARY_VERSION.
version=$(sed -n 's/^#define TARN_LIBRARY_VERSION "\(.*\)"$/\1/p' "$source_dir/include/tarncloud.h")
expect 0 "library $work/libTarnCloud.so: $version" "$tcloud" --version
expect 1 "cannot load /nonexistent/libTarnCloud.so" "$tcloud" --version --lib /nonexistent/libTarnCloud.so

# ---- 2: nothing answers -------------------------------------------------------------------
export TCLOUD_PASSWORD=unused
port=$(free_port)
expect 2 "connect failed (2): REST service 127.0.0.1:$port refused the connection: nothing listens" \
  "$tcloud" devices --user demo --rest-server "127.0.0.1:$port"
# The library's transport diagnostics went to cloud.log (tcloud set diagnostics=log), not to
# tcloud's standard output.
"$tcloud" devices --user demo --rest-server "127.0.0.1:$port" >"$work/stdout" 2>/dev/null || true
if [[ -s "$work/stdout" ]] || ! grep -qx 'diagnostics=log' "$work/config.ini" ||
  ! grep -q '\[ERR\] ERROR: socket_connect L#' "$work/cloud.log"; then
  printf 'FAIL: the library diagnostics are not routed to cloud.log:\n'
  sed 's/^/    /' "$work/stdout" "$work/config.ini"
  failures=$((failures + 1))
fi
expect 2 "REST service [::1]:$port refused the connection" \
  "$tcloud" devices --user demo --rest-server "[::1]:$port"
expect 2 "the host name of REST service tcloud-test.invalid:443 does not resolve" \
  env RES_OPTIONS="timeout:1 attempts:1" "$tcloud" devices --user demo --rest-server tcloud-test.invalid
# No server given: the message names the built-in one.
expect 2 "the built-in REST service localhost:443 refused the connection" \
  env -u TCLOUD_REST_SERVER -u TCLOUD_MQTT_SERVER "$tcloud" devices --user demo

# ---- the emulator for the rest ------------------------------------------------------------------
python3 "$emulator" start --dir "$work/emulator" --watch-pid $$ >/dev/null
read -r rest_port cred_port ca < <(python3 -c '
import json, sys
state = json.load(open(sys.argv[1]))
print(state["rest_port"], state["cred_port"], state["ca"])' "$work/emulator/state.json")
ctl() { python3 "$emulator" ctl --dir "$work/emulator" "$@" >/dev/null; }
password=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accounts"][0]["password"])' \
  "$source_dir/tools/emulator/accounts.json")
(umask 077 && printf '%s\n' "$password" >"$work/password")
export TCLOUD_USER=demo TCLOUD_REST_SERVER="127.0.0.1:$rest_port"
export TCLOUD_MQTT_SERVER="127.0.0.1:$cred_port" TCLOUD_PASSWORD_FILE="$work/password"

# Without the emulator's CA the server certificate does not verify: result 2, and the hint.
expect 2 "the certificate of REST service 127.0.0.1:$rest_port did not verify against the system's CA bundle" \
  "$tcloud" devices
# A CA file that cannot be loaded is this machine's problem: nothing is contacted.
printf 'not a certificate\n' >"$work/not-pem.txt"
expect 0 "cafile      = $work/not-pem.txt" "$tcloud" config --cafile "$work/not-pem.txt"
expect 2 "could not be loaded from $work/not-pem.txt, so REST service 127.0.0.1:$rest_port was not contacted" \
  "$tcloud" devices
expect 0 "cafile      = $ca" "$tcloud" config --cafile "$ca"
# The REST server pointed at the credential port: not the service's answer, not a refusal.
expect 2 "connect failed (2): REST service 127.0.0.1:$cred_port answered with HTTP status 404, which is not the service's answer" \
  "$tcloud" devices --rest-server "127.0.0.1:$cred_port"
# A user's own route stays: with stdout the diagnostics reach tcloud's standard output.
expect 0 "diagnostics = stdout" "$tcloud" config --diagnostics stdout
expect 2 "ERROR: socket_connect L#" "$tcloud" devices --rest-server "127.0.0.1:$port"
expect 64 "--diagnostics takes stdout, log or none, not 'file'" "$tcloud" config --diagnostics file
expect 0 "diagnostics = log" "$tcloud" config --diagnostics log
# Only https and http, in any case: config refuses another, and a config.ini that names one by
# hand fails the connect before anything is sent.
expect 64 "--protocol takes https or http, not 'tls'" "$tcloud" config --protocol tls
expect 0 "protocol    = http" "$tcloud" config --protocol " HTTP "
sed -i 's/^protocol=http$/protocol=htps/' "$work/config.ini"
expect 0 "protocol    = 'htps' (refused: the library connects only with https or http" "$tcloud" config
expect 2 "connect failed (2): the library stopped before it contacted REST service 127.0.0.1:$rest_port" \
  "$tcloud" devices
if ! grep -q '\[ERR\] config.ini: protocol=htps is neither https nor http: nothing is sent' \
  "$work/cloud.log"; then
  printf 'FAIL: cloud.log does not name the refused protocol\n'
  failures=$((failures + 1))
fi
expect 0 "protocol    = https" "$tcloud" config --protocol https
# A client id of every run's own, set for good and taken back; only unique or account.
expect 64 "--mqtt-client-id takes unique or account, not 'mine'" "$tcloud" config --mqtt-client-id mine
expect 64 "bad TCLOUD_CLIENT_ID 'mine' (unique: a client id of this run's own" \
  env TCLOUD_CLIENT_ID=mine "$tcloud" devices
expect 0 "mqtt_client_id = unique (appuser:USER: and 8 random hex digits" "$tcloud" config --mqtt-client-id unique
if ! grep -qx 'mqtt_client_id=unique' "$work/config.ini"; then
  printf 'FAIL: config.ini does not say mqtt_client_id=unique\n'
  failures=$((failures + 1))
fi
expect 0 "mqtt_client_id = account (default" "$tcloud" config --mqtt-client-id account

expect 3 "connect failed (3): REST service 127.0.0.1:$rest_port refused the login of 'demo'" \
  env TCLOUD_PASSWORD_FILE= TCLOUD_PASSWORD=wrong "$tcloud" devices
ctl mode cred 404
expect 4 "connect failed (4): logged in, but MQTT-credential endpoint 127.0.0.1:$cred_port answered with HTTP status 404" "$tcloud" devices
ctl mode cred ok
ctl broker stop
expect 4 "connect failed (4): logged in, but the MQTT broker that the credential endpoint named refused the connection" "$tcloud" devices
ctl broker start
ctl mode devices empty
expect 5 "connect failed (5): logged in as 'demo', but the account has no devices" \
  "$tcloud" devices
ctl mode devices ok

expect 0 'device 0  can-common  TG2C0001  "Bench gateway"  online' "$tcloud" devices
expect 0 "channels: 0 up+down (type 1), 1 up+down (type 1)" "$tcloud" devices
expect 1 "the account has no device 7" "$tcloud" dump 7 --count 1
# A channel the device does not have is named as such, not as a missing flag.
expect 1 "device 0 has 2 channels (0-1): there is no channel 7" "$tcloud" send 0 7 123#01
expect 1 "device 0 has 2 channels (0-1): there is no channel 7" "$tcloud" dump 0 7 --count 1
# The error state indicator is the controller's: a warning, and the frame goes without it.
expect 0 "the error state indicator is not sent" "$tcloud" send 0 1 123##2AA
if ! python3 "$emulator" ctl --dir "$work/emulator" published hex=false |
  python3 -c 'import json,sys; r=json.load(sys.stdin)[-1]["records"][0]; sys.exit(r["esi"] or not r["fd"])'; then
  printf 'FAIL: the gateway received the error state indicator\n'
  failures=$((failures + 1))
fi
# One error record: the summary counts what it printed, in the singular.
"$tcloud" dump 0 --count 1 --seconds 20 >"$work/one" 2>&1 &
dump_pid=$!
for _ in $(seq 100); do grep -q "Ctrl-C stops" "$work/one" && break; sleep 0.1; done
ctl publish TG2C0001 kind=3 records='[{"err":true,"channel":1,"len":8,"data":"e300000509000000"}]'
wait "$dump_pid" || true
if ! grep -qE '^\([0-9.]+\) d0c1 20000284#0030000000000509$' "$work/one" ||
  ! grep -qE '^tcloud dump: 1 line in [0-9.]+ s \(0 CAN frames, 0 CAN FD frames, 1 error frame\)$' \
    "$work/one"; then
  printf 'FAIL: one error record, one error frame line and its summary:\n'
  sed 's/^/    /' "$work/one"
  failures=$((failures + 1))
fi

ctl stream start interval_ms=50
expect 0 "tcloud dump: 5 lines" "$tcloud" dump 0 --count 5 --seconds 20
"$tcloud" dump 0 --count 5 --seconds 20 2>/dev/null >"$work/lines"
if [[ $(wc -l <"$work/lines") -ne 5 ]] ||
  grep -vqE '^\([0-9]+\.[0-9]{6}\) d0c[01] ([0-9A-F]{3}|[0-9A-F]{8})#' "$work/lines"; then
  printf 'FAIL: dump lines are not five candump lines:\n'
  sed 's/^/    /' "$work/lines"
  failures=$((failures + 1))
fi
# log=session keeps the session's lines but none per message or package; traffic, the
# default, keeps those too.
expect 64 "--log takes traffic, session or errors, not 'all'" "$tcloud" config --log all
for detail in session traffic; do
  expect 0 "log         = $detail" "$tcloud" config --log "$detail"
  : >"$work/cloud.log"
  expect 0 "tcloud dump: 5 lines" "$tcloud" dump 0 --count 5 --seconds 20
  expect 0 "sent 1 of 1 frame" "$tcloud" send 0 1 123#01
  per_message=$(grep -cE 'recv topic: |publish topic: |\] deal with ' "$work/cloud.log" || true)
  if ! grep -q 'subscribe topic: /d2s/demo/can-common/TG2C0001/raw' "$work/cloud.log" ||
    { [[ $detail == session ]] && [[ $per_message -ne 0 ]]; } ||
    { [[ $detail == traffic ]] && [[ $per_message -lt 6 ]]; }; then
    printf 'FAIL: log=%s wrote %s per-message lines:\n' "$detail" "$per_message"
    sed 's/^/    /' "$work/cloud.log" | head -40
    failures=$((failures + 1))
  else
    printf 'ok: log=%s: %s lines per message or package\n' "$detail" "$per_message"
  fi
done
ctl stream stop
expect 0 "sent 4 of 4 frames on d0c1" "$tcloud" send 0 1 123#DEADBEEF 123##1AABB --repeat 2

# config.ini is written through a new file of a unique name, for the user alone; one that is a
# link or no text is not read (by tcloud or the library) and never written over.
if [[ $(stat -c %a "$work/config.ini") != 600 ]] || compgen -G "$work/.config.ini.*" >/dev/null; then
  printf 'FAIL: config.ini is not 0600, or a temporary file was left\n'
  failures=$((failures + 1))
fi
mv "$work/config.ini" "$work/real.ini"
ln -s "$work/real.ini" "$work/config.ini"
expect 1 "tcloud config: $work/config.ini is a symbolic link: it is not read, the defaults apply" \
  "$tcloud" config --log errors
expect 2 "config.ini is a symbolic link: it is not read" "$tcloud" devices
if ! grep -q "\[ERR\] config.ini: $work/config.ini is a symbolic link: it is not read, the defaults apply" \
  "$work/cloud.log" || grep -q '^log=errors' "$work/real.ini"; then
  printf 'FAIL: a linked config.ini was read or written through\n'
  failures=$((failures + 1))
fi
rm "$work/config.ini"
printf '[TarnCloud]\nlog=\001\377\000\n' >"$work/config.ini"
expect 1 "config.ini holds a byte that is no text (0x01 at offset 16): it is not read" "$tcloud" config
mv "$work/real.ini" "$work/config.ini"

# An account of more devices than the library lists (TARN_MAX_DEVICES, 100): devices lists the
# first 100 and says on standard error that the rest are left out.
python3 - "$work/many.json" <<'ACCOUNTS'
import json, sys
devices = [{"devtype": "gw", "devid": "GW%04d" % i, "devname": "gateway %d" % i, "owner": "many",
            "status": 0, "enable": 1, "CfgInfo": {"CAN": [{}], "IotEn": {"CAN0": 1}}}
           for i in range(101)]
json.dump({"accounts": [{"username": "many", "password": "many-pass", "owner": "many",
                         "devices": devices}]}, open(sys.argv[1], "w"))
ACCOUNTS
python3 "$emulator" start --dir "$work/many" --accounts "$work/many.json" --watch-pid $$ >/dev/null
read -r many_rest many_cred < <(python3 -c '
import json, sys
state = json.load(open(sys.argv[1]))
print(state["rest_port"], state["cred_port"])' "$work/many/state.json")
many() {
  env TCLOUD_USER=many TCLOUD_PASSWORD_FILE= TCLOUD_PASSWORD=many-pass \
    TCLOUD_REST_SERVER="127.0.0.1:$many_rest" TCLOUD_MQTT_SERVER="127.0.0.1:$many_cred" "$@"
}
"$tcloud" config --cafile "$work/many/ca.pem" >/dev/null
many "$tcloud" devices >"$work/many.out" 2>"$work/many.err" || true
if ! grep -qx 'account many: 100 devices' "$work/many.out" ||
  [[ $(grep -c '^device ' "$work/many.out") -ne 100 ]] ||
  ! grep -q 'tcloud devices: 100 devices, the most the library lists (TARN_MAX_DEVICES)' \
    "$work/many.err" || ! grep -q 'User device count reach limit!' "$work/cloud.log"; then
  printf 'FAIL: an account of 101 devices:\n'
  sed 's/^/    /' "$work/many.err" | head -5
  failures=$((failures + 1))
else
  printf 'ok: an account of 101 devices lists 100 and says so\n'
fi
"$tcloud" config --cafile "$ca" >/dev/null

if [[ "$failures" -ne 0 ]]; then
  printf '%d check(s) failed\n' "$failures"
  exit 1
fi
printf 'all checks passed\n'
