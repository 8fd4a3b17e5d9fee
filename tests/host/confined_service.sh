#!/usr/bin/env bash
# The service run as its unit confines it, as far as this machine allows
# without systemd: an unprivileged user in the serial group, only CAP_NET_RAW
# (bounding, permitted, effective, ambient), no new privileges, umask 0027,
# a read-only root with a private /tmp and only the program's folder and the
# workbook's folder writable (bubblewrap). In it the service stores
# weighings from a TCP scale (the reachability check over ICMP included)
# and then from a serial scale on a pseudo-terminal; the workbooks are read
# back by openpyxl, and nothing is written outside the two folders.
#
#   confined_service.sh QUORINSERVICE SCALESIM SAMPLE_VAGA_INI
#
# Needs root (to hand the service its user) and bwrap; without them it
# exits 77 (skipped).
set -euo pipefail
service="${1:?usage: confined_service.sh QUORINSERVICE SCALESIM}"
scalesim="${2:?usage: confined_service.sh QUORINSERVICE SCALESIM SAMPLE_VAGA_INI}"
sample="${3:?usage: confined_service.sh QUORINSERVICE SCALESIM SAMPLE_VAGA_INI}"
python=/usr/bin/python3
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root to run the service as another user"
  exit 77
fi
for tool in bwrap setpriv; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

top="$(mktemp -d /tmp/quorin-confined.XXXXXX)"
program="$top/quorin"
workbooks="$top/tehtanja"
mkdir -p "$program" "$workbooks"
cp "$service" "$program/quorinservice"
# A user and group of its own that no account uses, in the serial group.
uid=61000
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do
  uid=$((uid + 1))
done
serial_gid="$(getent group dialout | cut -d: -f3)"
chown -R "$uid:$uid" "$program" "$workbooks"
chmod 750 "$program" "$workbooks"
chmod 755 "$top"

pids=()
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT
fail() {
  echo "confined_service: $*" >&2
  echo "--- service output:" >&2
  cat "$top/service.out" >&2 2>/dev/null || true
  echo "--- service log:" >&2
  cat "$program"/log/*.txt >&2 2>/dev/null || true
  exit 1
}

# start_scale OUT ARG...: a simulator, started in this shell (so that the
# cleanup knows its pid); what its first line says is left in scale_first
scale_first=""
start_scale() {
  local out="$1"; shift
  scale_first=""
  # The file is there before the simulator is: the background job opens it
  # only when it runs.
  : >"$out"
  "$scalesim" "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    scale_first="$(head -n 1 "$out" || true)"
    [ -n "$scale_first" ] && break
    sleep 0.1
  done
  [ -n "$scale_first" ] || fail "the scale simulator did not start"
}

# configure KEY=VALUE...: the sample vaga.ini with these keys of [Povezava]
# and [Shranjevanje] replaced
configure() {
  env "$@" awk '
    /^\[/ { section = tolower($0) }
    section == "[povezava]" && /^ip=/ { $0 = "ip=" ENVIRON["IP"] }
    section == "[povezava]" && /^port=/ { $0 = "port=" ENVIRON["PORT"] }
    section == "[povezava]" && /^comname=/ { $0 = "comname=" ENVIRON["COM"] }
    section == "[shranjevanje]" && /^datoteka=/ { $0 = "datoteka=" ENVIRON["FILE"] }
    section == "[cilj]" && /^tip=/ { $0 = "tip=datoteka" }
    section == "[nastavitve]" && /^PisiLog=/ { $0 = "PisiLog=1" }
    { print }
  ' "$sample" >"$program/vaga.ini"
  chown "$uid:$uid" "$program/vaga.ini"
}

# The service under bubblewrap and setpriv, as the unit would run it.
start_service() {
  bwrap --ro-bind / / --dev-bind /dev /dev --proc /proc --perms 1777 --tmpfs /tmp --perms 0755 --dir "$top" \
    --bind "$program" "$program" --bind "$workbooks" "$workbooks" \
    --unshare-pid --unshare-ipc --unshare-uts --die-with-parent -- \
    setpriv --reuid="$uid" --regid="$uid" --groups="$serial_gid" \
    --inh-caps=-all,+net_raw --ambient-caps=-all,+net_raw --bounding-set=-all,+net_raw \
    --no-new-privs -- /bin/sh -c 'umask 0027 && exec "$0" --run' "$program/quorinservice" \
    >"$top/service.out" 2>&1 &
  service_pid=$!
}

# The service's own process (bwrap's child's child), once it runs.
service_process() {
  local pid
  for _ in $(seq 100); do
    for pid in $(pgrep -f "^$program/quorinservice --run" || true); do
      echo "$pid"
      return 0
    done
    sleep 0.1
  done
  fail "the service did not start"
}

# stop_service PID STOPS: SIGTERM to the service itself, as systemd sends it;
# bwrap ends with the service's own status; the log then holds STOPS "Stop".
stop_service() {
  kill -TERM "$1"
  wait "$service_pid" || fail "the service ended with status $?"
  service_pid=""
  [ "$(cat "$program"/log/*.txt | tr -d '\r' | grep -c ' Stop$')" = "$2" ] ||
    fail "the log does not hold \"Stop\" $2 times"
}

rows() {
  "$python" - "$1" <<'PY'
import sys
try:
    import openpyxl
    print(openpyxl.load_workbook(sys.argv[1], read_only=True).active.max_row)
except Exception:
    print(0)
PY
}
wait_rows() { # FILE AT_LEAST
  for _ in $(seq 300); do
    [ "$(rows "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "$1 did not reach $2 rows (has $(rows "$1"))"
}

# The TCP scale; the service checks it with ICMP before it connects.
start_scale "$top/tcp-scale.out" --host 127.0.0.1 --port 0 --interval-ms 100 \
  --line '{n}.5;kg;A{n}'
port="${scale_first##*:}"
configure IP=127.0.0.1 PORT="$port" COM= FILE="$workbooks/tcp.xlsx"
start_service
pid="$(service_process)"
status="$(cat "/proc/$pid/status")"
for line in "Uid:	$uid	$uid	$uid	$uid" "Groups:	$serial_gid " "NoNewPrivs:	1" \
  "CapEff:	0000000000002000" "CapPrm:	0000000000002000" "CapBnd:	0000000000002000" \
  "CapAmb:	0000000000002000"; do
  grep -qxF -- "$line" <<<"$status" || fail "the service runs without \"$line\": $(grep -E '^(Uid|Groups|Cap|NoNew)' <<<"$status")"
done
wait_rows "$workbooks/tcp.xlsx" 4
stop_service "$pid" 1

# The serial scale: a pseudo-terminal in the serial group, as a real port is.
start_scale "$top/serial-scale.out" --pty --interval-ms 100 --line '{n}.25;kg;S{n}'
first="$scale_first"
pty="${first#pty }"
chgrp dialout "$pty"
chmod 660 "$pty"
configure IP= PORT=0 COM="$pty" FILE="$workbooks/serial.xlsx"
start_service
pid="$(service_process)"
wait_rows "$workbooks/serial.xlsx" 4
stop_service "$pid" 2

grep -aq "$pty odprt" "$program"/log/*.txt || fail "the log has no \"$pty odprt\""
"$python" - "$workbooks/tcp.xlsx" "$workbooks/serial.xlsx" <<'PY'
import sys, openpyxl
for path, fraction in ((sys.argv[1], 0.5), (sys.argv[2], 0.25)):
    sheet = openpyxl.load_workbook(path).active
    weights = [row[2].value for row in sheet.iter_rows(min_row=2)]
    ours = [w for w in weights if w % 1 == fraction]
    assert len(ours) >= 3 and ours == sorted(ours) and len(set(ours)) == len(ours), (path, weights)
    print('%s: %d weighings' % (path, len(ours)))
PY
# What the service wrote is its own and not world-readable (umask 0027).
for file in "$workbooks/tcp.xlsx" "$workbooks/serial.xlsx" "$program"/log/*.txt; do
  mode_owner="$(stat -c '%a %u' "$file")"
  [ "$mode_owner" = "640 $uid" ] || fail "$file has mode and owner $mode_owner, not 640 $uid"
done
echo "confined service: stored from TCP and a pseudo-terminal as uid $uid with CAP_NET_RAW only"
