#!/usr/bin/env bash
# Whether the proxy's writers keep up with its full page rate: COUNT loads of a 30 KB
# game page through the real proxy with the character's state loaded (automation
# on: intercept.lua fetches every page through the pipeline, and every page writes
# its page-load row), from CONNECTIONS browsers at once as fast as they go, each
# load on a connection of its own. Prints the page rate, how long after the last
# answer its row was on disk, the page-load rows per second, the text-log lines
# per second, and (a second, shorter run under strace) the opens of the text-log
# files per page. Everything runs on 127.0.0.1.
#
#   bench/proxy_throughput.sh [BUILD_DIR] [COUNT] [CONNECTIONS]   (defaults: build, 10000, 4)
#
# Needs bin/pelliway and bin/fake_game_server in BUILD_DIR, python3 (sqlite3 module)
# and, for the opens, strace. PROXY_BENCH_KEEP=1 keeps the work directory.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
COUNT="${2:-10000}"
CONNECTIONS="${3:-4}"
WARMUP=200
OPENS_COUNT=1000
PAGE_SIZE=30720

for exe in pelliway fake_game_server; do
  [[ -x "$BUILD/bin/$exe" ]] || { echo "missing $BUILD/bin/$exe (build it first)" >&2; exit 1; }
done

# The proxy's data-file hosts point at a closed loopback port: nothing leaves the machine.
for host in PELLIWAY_UPDATE_SERVER PELLIWAY_DATA_REPOSITORY PELLIWAY_USER_SCRIPT_SITE \
            PELLIWAY_MONSTER_LIST_SERVICE; do
  export "$host=http://127.0.0.1:9/"
done

WORK="$(mktemp -d /tmp/pelliway-throughput-XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n "${PROXY_BENCH_KEEP:-}" ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_for_port() {  # port, what
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$2 did not start listening on $1" >&2
  exit 1
}

echo "building the load client..."
c++ -O2 -std=c++20 -Wall -Wextra -pthread -o "$WORK/client" "$ROOT/bench/proxy_bench_client.cc"

GAME_PORT="$(free_port)"
"$BUILD/bin/fake_game_server" --port "$GAME_PORT" --page-size "$PAGE_SIZE" >"$WORK/game.log" 2>&1 &
PIDS+=($!)
wait_for_port "$GAME_PORT" "fake_game_server"
ORIGIN="http://127.0.0.1:$GAME_PORT"
COOKIE="PHPSESSID=$("$WORK/client" login 127.0.0.1 "$GAME_PORT" TestChar)"

# The scripts a player who changes nothing would run (as in bench/proxy_bench.sh).
write_scripts() {  # scripts directory
  for s in process-page printer automate chat; do
    echo 'return function(p) return p.text end' >"$1/$s.lua"
  done
  cat >"$1/intercept.lua" <<'LUA'
return function(p)
  local params = loadstring(parse_table_string(p.raw_input_params))()
  if p.request_type == "POST" then return submit_page("POST", p.requestpath, params) end
  if #params == 0 then return submit_page("GET", p.requestpath) end
  return submit_page("GET", p.requestpath, params)
end
LUA
}

start_proxy() {  # name, launcher words... -> sets INST, PROXY_PORT, PROXY_PID
  local name="$1"
  shift
  INST="$WORK/$name"
  mkdir -p "$INST/bin" "$INST/Resources/scripts" "$INST/Resources/cache/data" "$INST/data"
  cp "$BUILD/bin/pelliway" "$INST/bin/pelliway"
  write_scripts "$INST/Resources/scripts"
  PROXY_PORT="$(free_port)"
  (cd "$INST" && PELLIWAY_SERVER="$ORIGIN/" PELLIWAY_PORT="$PROXY_PORT" PELLIWAY_LAUNCH_BROWSER=0 \
     PELLIWAY_DIRECTORY="$INST/data" exec "$@" "$INST/bin/pelliway" >"$INST/proxy.log" 2>&1) &
  PROXY_PID=$!
  PIDS+=($PROXY_PID)
  wait_for_port "$PROXY_PORT" "pelliway ($name)"
  for _ in $(seq 1 400); do
    if "$WORK/client" burst 1 1 "$ORIGIN" "probe=127.0.0.1:$PROXY_PORT:origin:$COOKIE" \
         >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "pelliway ($name) does not serve pages; its log:" >&2
  tail -20 "$INST/proxy.log" >&2
  exit 1
}

LEG() { echo "load=127.0.0.1:$PROXY_PORT:origin:$COOKIE"; }

log_lines() {  # installation -> lines in its four text logs
  cat "$1"/Resources/{timing-log,lua-log,http-log,files-downloaded}.txt 2>/dev/null | wc -l
}

# Prints the wall-clock time at which the page-log database of the installation
# holds ROWS rows (polled every 5 ms, for at most 600 s), or fails.
rows_on_disk_at() {  # installation, rows
  python3 - "$1/data/logs/raw" "$2" <<'PY'
import glob, sqlite3, sys, time
directory, want = sys.argv[1], int(sys.argv[2])
deadline = time.time() + 600
paths = []
while not paths and time.time() < deadline:
    paths = glob.glob(directory + "/*.ascension-log.sqlite3")
    time.sleep(0.005)
db = sqlite3.connect("file:" + paths[0] + "?mode=ro", uri=True, timeout=1)
while time.time() < deadline:
    try:
        (n,) = db.execute("SELECT count(*) FROM pageloads").fetchone()
    except sqlite3.Error:
        n = -1
    if n >= want:
        print("%.6f %d" % (time.time(), n))
        sys.exit(0)
    time.sleep(0.005)
sys.exit("the rows never all reached the disk")
PY
}

# ---- the throughput run -------------------------------------------------------------
start_proxy throughput
"$WORK/client" burst "$WARMUP" "$CONNECTIONS" "$ORIGIN" "$(LEG)" >/dev/null
rows_on_disk_at "$INST" "$WARMUP" >/dev/null
sleep 1  # the warm-up's last rows and lines
read -r _ ROWS_BEFORE < <(rows_on_disk_at "$INST" 0)
LINES_BEFORE="$(log_lines "$INST")"
# The poller runs all along, so it sees the last row arrive rather than start late.
rows_on_disk_at "$INST" "$((ROWS_BEFORE + COUNT))" >"$WORK/on-disk" &
POLLER=$!
START="$(python3 -c 'import time; print("%.6f" % time.time())')"
RESULT="$("$WORK/client" burst "$COUNT" "$CONNECTIONS" "$ORIGIN" "$(LEG)")"
wait "$POLLER"
read -r ON_DISK _ <"$WORK/on-disk"
sleep 0.5  # the last page's text-log lines
LINES_AFTER="$(log_lines "$INST")"
kill -TERM "$PROXY_PID"
wait "$PROXY_PID" || true

python3 - "$RESULT" "$START" "$ON_DISK" "$COUNT" "$CONNECTIONS" "$LINES_BEFORE" "$LINES_AFTER" <<'PY'
import sys
fields = dict(kv.split("=") for kv in sys.argv[1].split())
start, on_disk = float(sys.argv[2]), float(sys.argv[3])
count, connections = int(sys.argv[4]), int(sys.argv[5])
lines = int(sys.argv[7]) - int(sys.argv[6])
seconds, last = float(fields["seconds"]), float(fields["last_answer"])
print("%d pages of 30 KB on %d connections, state loaded:" % (count, connections))
print("  page rate                         %8.0f pages/s" % float(fields["pages_per_s"]))
print("  last page's row on disk after     %8.0f ms of its answer" % ((on_disk - last) * 1000))
print("  page-load rows written            %8.0f rows/s (first page to last row on disk)"
      % (count / (on_disk - start)))
print("  text-log lines written            %8.0f lines/s (%d lines, %.1f per page)"
      % (lines / seconds, lines, lines / count))
PY

# ---- opens of the text logs per page, under strace ----------------------------------
if command -v strace >/dev/null 2>&1; then
  start_proxy opens strace -f -qq --seccomp-bpf -e trace=openat,open -o "$WORK/opens.trace"
  "$WORK/client" burst "$WARMUP" "$CONNECTIONS" "$ORIGIN" "$(LEG)" >/dev/null
  sleep 0.5
  BEFORE="$(grep -cE '(timing-log|lua-log|http-log|files-downloaded)\.txt' "$WORK/opens.trace" || true)"
  "$WORK/client" burst "$OPENS_COUNT" "$CONNECTIONS" "$ORIGIN" "$(LEG)" >/dev/null
  sleep 0.5
  AFTER="$(grep -cE '(timing-log|lua-log|http-log|files-downloaded)\.txt' "$WORK/opens.trace" || true)"
  python3 -c "import sys; print('  text-log opens per page (steady)  %8.3f (%d opens in %d pages)'
    % ((int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3]), int(sys.argv[2]) - int(sys.argv[1]), int(sys.argv[3])))" \
    "$BEFORE" "$AFTER" "$OPENS_COUNT"
  # strace started the proxy: stop the proxy itself, then strace ends with it.
  for child in $(ps -o pid= --ppid "$PROXY_PID"); do kill -TERM "$child" 2>/dev/null || true; done
  wait "$PROXY_PID" || true
else
  echo "strace is missing: the opens per page are not counted"
fi
