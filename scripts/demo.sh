#!/usr/bin/env bash
# The main job in one command: build tcloud and the library, start the local cloud emulator
# with two simulated gateways, list the devices, watch their traffic scroll by, send frames to
# a gateway and show what it received, then shut everything down.
#
#   scripts/demo.sh                      bootstrap, build in build/, run the demo
#   DEMO_SECONDS=10 scripts/demo.sh      watch each gateway longer (default 4 s)
#   DEMO_MQTT_TLS=1 scripts/demo.sh      the MQTT session over TLS too (config.ini's mqtt_tls),
#                                        to a broker that accepts TLS 1.3 only, in build/demo-tls/
#   BUILD_DIR=... scripts/demo.sh        another build folder
#   DEMO_SKIP_BUILD=1 BUILD_DIR=...      use an existing build as it is (CTest does this)
#
# Runs without a terminal (CI): the demo account's password goes to tcloud through a file.
# Everything it starts is stopped when it ends, also on Ctrl-C or a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
seconds=${DEMO_SECONDS:-4}
mqtt_tls=${DEMO_MQTT_TLS:-0}
emulator="$root/tools/emulator/tarn_emulator.py"
# Debian's interpreter first: the emulator's MQTT client (python3-paho-mqtt) lives there.
python3() { if [[ -x /usr/bin/python3 ]]; then /usr/bin/python3 "$@"; else command python3 "$@"; fi; }
accounts="$root/tools/emulator/accounts.json"

if [[ -t 1 ]]; then
  bold=$'\e[1m' dim=$'\e[2m' plain=$'\e[0m'
else
  bold='' dim='' plain=''
fi
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
note() { printf '%s    %s%s\n' "$dim" "$*" "$plain"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

# ---- build ---------------------------------------------------------------------------------
if [[ "${DEMO_SKIP_BUILD:-}" != 1 ]]; then
  step "Installing what is missing and building tcloud and libTarnCloud.so"
  "$root/scripts/bootstrap.sh" | sed 's/^/    /'
  werror=OFF
  [[ "${CI:-}" == "true" ]] && werror=ON
  cmake -S "$root" -B "$build_dir" -G Ninja -DTARN_WERROR=$werror >/dev/null
  cmake --build "$build_dir" --target tcloud TarnCloud -j "${JOBS:-$(nproc)}" | tail -n 1 |
    sed 's/^/    /'
fi
[[ -x "$build_dir/tcloud" && -f "$build_dir/libTarnCloud.so" ]] ||
  fail "no tcloud or libTarnCloud.so in $build_dir"

# ---- a folder of its own: tcloud, the library, config.ini, cloud.log, the emulator ----------
run_dir="$build_dir/demo"
[[ "$mqtt_tls" == 1 ]] && run_dir="$build_dir/demo-tls"
rm -rf "$run_dir"
mkdir -p "$run_dir"
cp "$build_dir/tcloud" "$build_dir/libTarnCloud.so" "$run_dir/"
tcloud="$run_dir/tcloud"
emulator_dir="$run_dir/emulator"

# Stops the emulator (the broker goes with it) and checks that neither process is left.
stop_emulator() {
  local status=0
  if [[ -f "$emulator_dir/state.json" ]]; then
    step "Stopping the emulator"
    python3 "$emulator" stop --dir "$emulator_dir" >/dev/null 2>&1 || true
    local leftover
    leftover=$(python3 - "$emulator_dir/state.json" <<'EOF'
import json, sys
state = json.load(open(sys.argv[1]))
for name in ("pid", "mosquitto_pid"):
    pid = state.get(name)
    try:
        with open("/proc/%d/stat" % pid) as handle:
            if handle.read().rsplit(")", 1)[1].split()[0] != "Z":
                print("%s %d" % (name, pid))
    except (OSError, TypeError, IndexError):
        pass
EOF
)
    if [[ -n "$leftover" ]]; then
      printf 'demo: still running after the stop: %s\n' "$leftover" >&2
      status=1
    else
      note "emulator and broker stopped; nothing left running"
    fi
    rm -f "$emulator_dir/state.json"
  fi
  return "$status"
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_emulator || status=1
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the cloud ------------------------------------------------------------------------------
step "Starting the local cloud emulator (REST and credential HTTPS servers, MQTT broker, gateways)"
python3 "$emulator" start --dir "$emulator_dir" --accounts "$accounts" --watch-pid $$ \
  >"$run_dir/emulator-start.json" || fail "the emulator did not start"
read -r rest_port cred_port mqtt_port mqtt_tls_port ca < <(python3 - "$emulator_dir/state.json" <<'EOF'
import json, sys
state = json.load(open(sys.argv[1]))
print(state["rest_port"], state["cred_port"], state["mqtt_port"], state["mqtt_tls_port"],
      state["ca"])
EOF
)
note "REST https://127.0.0.1:$rest_port, credentials https://127.0.0.1:$cred_port, broker 127.0.0.1:$mqtt_port (TLS $mqtt_tls_port)"
ctl() { python3 "$emulator" ctl --dir "$emulator_dir" "$@"; }

step "Trusting the emulator's throwaway CA: config.ini beside tcloud"
"$tcloud" config --cafile "$ca" | sed 's/^/    /'
if [[ "$mqtt_tls" == 1 ]]; then
  # tcloud config has just written config.ini afresh, with its one section [TarnCloud]
  echo "mqtt_tls=1" >>"$run_dir/config.ini"
  note "mqtt_tls=1: the MQTT session goes over TLS to the broker's sslport $mqtt_tls_port"
  # A broker that accepts TLS 1.3 alone, as some do: the session must reach it all the same.
  ctl broker tls-version 1.3 >/dev/null
  note "the broker's TLS listener accepts TLS 1.3 only"
fi

# The demo account of tools/emulator/accounts.json; tcloud reads its password from a file.
password_file="$run_dir/password"
(umask 077 && python3 - "$accounts" >"$password_file" <<'EOF'
import json, sys
account = json.load(open(sys.argv[1]))["accounts"][0]
print(account["password"])
EOF
)
export TCLOUD_USER=demo
export TCLOUD_PASSWORD_FILE="$password_file"
export TCLOUD_REST_SERVER="127.0.0.1:$rest_port"
export TCLOUD_MQTT_SERVER="127.0.0.1:$cred_port"
unset TCLOUD_PASSWORD TCLOUD_LIBRARY
note "TCLOUD_USER=$TCLOUD_USER TCLOUD_REST_SERVER=$TCLOUD_REST_SERVER TCLOUD_MQTT_SERVER=$TCLOUD_MQTT_SERVER"
note "TCLOUD_PASSWORD_FILE=$password_file"

step "tcloud devices"
"$tcloud" devices || fail "tcloud devices"

step "The gateways start streaming: CAN and CAN FD frames, now and then an error, GPS fixes"
ctl stream start interval_ms=150 error_every=12 >/dev/null
dump() {
  local index=$1 out="$run_dir/dump-$1.log"
  shift
  "$tcloud" dump "$index" --seconds "$seconds" "$@" | tee "$out" || fail "tcloud dump $index"
  local lines
  lines=$(wc -l <"$out")
  [[ "$lines" -gt 0 ]] || fail "tcloud dump $index printed nothing"
}

note "each line: (timestamp) device+channel frame, as candump logs it: 123#DEADBEEF is a CAN"
note "frame, 123##1... a CAN FD frame with its flags digit, 20000288#... an error frame"

step "tcloud dump 0 --seconds $seconds --decode-errors    (device 0, can-common, two channels)"
dump 0 --decode-errors
step "tcloud dump 1 --seconds $seconds --gps gps-1.log    (device 1, with GPS)"
dump 1 --gps "$run_dir/gps-1.log"
ctl stream stop >/dev/null
grep -q '##' "$run_dir/dump-0.log" || fail "no CAN FD frame in the dump of device 0"
note "the GPS fixes, in a file of their own:"
sed 's/^/    /' "$run_dir/gps-1.log"
grep -q ' GPS ' "$run_dir/gps-1.log" || fail "no GPS fix from device 1"

step "tcloud send 0 1 123#DEADBEEF 18DAF110##1021003 7DF#R --repeat 2"
since=$(ctl published hex=false | python3 -c 'import json,sys; e=json.load(sys.stdin); print(max([x["seq"] for x in e] or [0]))')
"$tcloud" send 0 1 123#DEADBEEF 18DAF110##1021003 7DF#R --repeat 2 | sed 's/^/    /' ||
  fail "tcloud send"

step "What the simulated gateway TG2C0001 received"
# The gateway records every package published to it; wait until all six frames are in.
show_received() {
  ctl published devid=TG2C0001 since="$since" hex=false | python3 -c '
import json, sys
packages = json.load(sys.stdin)
lines, frames = [], 0
for package in packages:
    state = "CRC ok" if package.get("crc_ok") else "CRC BAD"
    lines.append("    package %s: kind %s, %d record(s), %s" % (
        package.get("serial"), package.get("kind"), len(package.get("records", [])), state))
    for record in package.get("records", []):
        frames += 1
        ident = ("%08X" if record.get("ext") else "%03X") % record["id"]
        if record.get("fd"):
            flags = (1 if record.get("brs") else 0) | (2 if record.get("esi") else 0)
            text = "%s##%d%s" % (ident, flags, record["data"].upper())
        elif record.get("rtr"):
            text = "%s#R" % ident
        else:
            length = record.get("dlc", record.get("len", 0))
            text = "%s#%s" % (ident, record["data"][:2 * length].upper())
        lines.append("        channel %s  %s" % (record.get("channel"), text))
print(frames)
print("\n".join(lines))
'
}
received_frames=0
for _ in $(seq 50); do
  received=$(show_received)
  received_frames=$(head -n 1 <<<"$received")
  [[ "$received_frames" -ge 6 ]] && break
  sleep 0.2
done
tail -n +2 <<<"$received"
[[ "$received_frames" -eq 6 ]] || fail "the gateway received $received_frames frames, not 6"

if [[ "$mqtt_tls" == 1 ]]; then
  step "Every MQTT session went over TLS"
  grep -q "mqtt over TLS to 127.0.0.1:$mqtt_tls_port" "$run_dir/cloud.log" ||
    fail "cloud.log names no MQTT session over TLS"
  # mosquitto's log: the listener of each connection that logged in as the library's client
  sessions=$(python3 - "$emulator_dir/mosquitto.log" <<'EOF'
import re, sys
listener, ports = {}, []
for line in open(sys.argv[1], errors="replace"):
    opened = re.search(r"New connection from ([0-9.:]+) on port ([0-9]+)\.", line)
    if opened:
        listener[opened.group(1)] = opened.group(2)
    client = re.search(r"New client connected from ([0-9.:]+) as appuser:", line)
    if client:
        ports.append(listener.get(client.group(1), "?"))
print(" ".join(ports))
EOF
)
  note "the broker's listener port for each of tcloud's sessions: $sessions"
  [[ -n "$sessions" ]] || fail "mosquitto's log names no session of tcloud"
  for port in $sessions; do
    [[ "$port" == "$mqtt_tls_port" ]] || fail "a session reached the broker on port $port"
  done
fi

stop_emulator || fail "processes left behind"

step "Done"
note "the tcloud it ran, the library, config.ini, cloud.log and the dumps stay in"
note "$run_dir"
