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

source "$ROOT/bench/proxy_world.sh"
proxy_world_begin pelliway-throughput
start_game "$PAGE_SIZE"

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
start_proxy throughput "$COOKIE"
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
  start_proxy opens "$COOKIE" strace -f -qq --seccomp-bpf -e trace=openat,open -o "$WORK/opens.trace"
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
