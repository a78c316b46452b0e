#!/usr/bin/env bash
# Builds dvrcore with the example plugins and runs it under the parent-service
# stand-in until Ctrl-C, or for a fixed number of seconds. Installs what is
# missing first.
#
# Cameras: each --camera URL is an RTSP camera to record. Without one, the test
# camera server (tools/camera-server) serves four synthetic 1080p cameras on
# this machine and those are recorded; it stops with the run.
#
# The working directory (default: run/ in the repository) receives the core
# and its "plugins"; the core runs there and leaves core.xml (kept from one run
# to the next), recordings/ and logs/ behind. The stand-in shows the core's
# log with a live status line from the example bridge plugin, turns Ctrl-C
# into the parent's stop packet and exits with the core's exit status. The web
# plugin serves the page for live view and playback; its address is printed.
set -euo pipefail

usage() {
  cat <<'TEXT'
Usage: scripts/run.sh [--seconds N] [--workdir DIR] [--build-dir DIR] [--launcher WORD]...
                      [--camera [NAME=]URL]... [--camera-udp [NAME=]URL]... [--plugin PATH]...
  --seconds N       stop the core after N seconds (default: run until Ctrl-C)
  --workdir DIR     the working directory (default: run/ in the repository)
  --build-dir DIR   take dvrcore, the stand-in and the plugins from this existing
                    build; nothing is installed or built
  --launcher WORD   run the programs through WORD (repeatable), e.g. an emulator
  --camera [NAME=]URL      record this RTSP camera, RTP over TCP (repeatable), e.g.
                           --camera door=rtsp://user:password@192.168.1.20/stream1
  --camera-udp [NAME=]URL  the same with RTP over UDP
  --plugin PATH     run this plugin (a .so of your own) beside the recorder's (repeatable)
  Without a camera option the test camera server's four cameras are recorded.
TEXT
}

repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=""
workdir="$repo/run"
build_dir=""
launcher=()
cameras=()
plugins=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [[ ${2:-} =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }; seconds=$2; shift 2 ;;
    --workdir) [ -n "${2:-}" ] || { usage >&2; exit 2; }; workdir=$2; shift 2 ;;
    --build-dir) [ -n "${2:-}" ] || { usage >&2; exit 2; }; build_dir=$2; shift 2 ;;
    --launcher) [ -n "${2:-}" ] || { usage >&2; exit 2; }; launcher+=("$2"); shift 2 ;;
    --camera|--camera-udp) [ -n "${2:-}" ] || { usage >&2; exit 2; }; cameras+=("$1" "$2"); shift 2 ;;
    --plugin) [ -f "${2:-}" ] || { echo "run: no plugin file ${2:-}" >&2; usage >&2; exit 2; }; plugins+=("$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

if [ -z "$build_dir" ]; then
  "$repo/scripts/install-deps.sh"
  (cd "$repo" && cmake --preset native >/dev/null &&
    cmake --build --preset native --target dvrcore parent-standin dvrcore_recorder_plugins camera-server web-user)
  build_dir="$repo/build/native"
fi
build_dir=$(cd "$build_dir" && pwd)

# Copy beside the old files and rename over them: a core still running from
# the old executable keeps it, and a failed copy leaves nothing half written.
place() {
  cp "$1" "$2.new"
  mv -f "$2.new" "$2"
}
mkdir -p "$workdir/plugins"
workdir=$(cd "$workdir" && pwd)
place "$build_dir/dvrcore" "$workdir/dvrcore"
for plugin in "$build_dir"/recorder-plugins/*.so "${plugins[@]}"; do
  place "$plugin" "$workdir/plugins/$(basename "$plugin")"
done

standin=("$build_dir/parent-standin" --workdir "$workdir" --status 0x44)  # 0x44: the bridge's provider index
for word in "${launcher[@]}"; do
  standin+=(--launcher "$word")
done
if [ -n "$seconds" ]; then
  standin+=(--do "sleep $((seconds * 1000))" --do stop)
fi

# No camera given: the test camera server's, on a free port, until the run ends.
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
if [ ${#cameras[@]} -eq 0 ]; then
  # A program of this machine: a cross build takes the native build's.
  camera_server="$build_dir/camera-server"
  [ -x "$camera_server" ] || camera_server="$repo/build/native/camera-server"
  if [ ! -x "$camera_server" ]; then
    echo "run: no test camera server (cmake --build --preset native --target camera-server); or pass --camera URL" >&2
    exit 1
  fi
  server_log="$workdir/camera-server.log"
  # A session of its own: Ctrl-C reaches the core (as the stop packet) first.
  setsid "$camera_server" --cameras 4 --port 0 </dev/null >"$server_log" 2>&1 &
  server_pid=$!
  trap stop_server EXIT
  echo "run: starting the test camera server (the first start encodes its clip)"
  port=""
  for _ in $(seq 1 600); do
    port=$(sed -n 's/^camera-server: ready on port \([0-9]*\)$/\1/p' "$server_log")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.5
  done
  if [ -z "$port" ]; then
    echo "run: the test camera server did not start:" >&2
    cat "$server_log" >&2
    exit 1
  fi
  for n in 1 2 3 4; do
    cameras+=(--camera "cam$n=rtsp://127.0.0.1:$port/cam$n")
  done
fi
standin+=("${cameras[@]}")

# The web plugin's page (docs/viewing.md): its address from web.conf in the
# working directory, 127.0.0.1:8080 without one.
web_setting() {
  [ -f "$workdir/web.conf" ] || return 0
  sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p" "$workdir/web.conf" | tail -n 1
}
web_address=$(web_setting address)
web_port=$(web_setting port)
web_address=${web_address:-127.0.0.1}
[[ $web_address == *:* ]] && web_address="[$web_address]"
echo "run: the page: http://$web_address:${web_port:-8080}/ (open it in a browser; settings in $workdir/web.conf)"

cd "$workdir"
if [ -n "$server_pid" ]; then
  # Not exec: the server is stopped when the core has exited.
  status=0
  "${launcher[@]}" "${standin[@]}" ./dvrcore || status=$?
  exit $status
fi
exec "${launcher[@]}" "${standin[@]}" ./dvrcore
