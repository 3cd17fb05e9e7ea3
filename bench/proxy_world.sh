# The world of the proxy's load runs, sourced by bench/proxy_bench.sh and
# bench/proxy_throughput.sh: a work directory cleaned up at exit, the load client,
# the fake game server with a logged-in account, and proxies each in an
# installation of its own (bin/ beside Resources/) with the scripts a player who
# changes nothing would run. Everything runs on 127.0.0.1.
#
# The caller sets ROOT and BUILD, then calls: proxy_world_begin WORK_PREFIX;
# start_game PAGE_SIZE [GAME_DELAY_MS]; start_proxy NAME PROBE_COOKIE [LAUNCHER WORDS...].

for exe in pelliway fake_game_server; do
  [[ -x "$BUILD/bin/$exe" ]] || { echo "missing $BUILD/bin/$exe (build it first)" >&2; exit 1; }
done

# The proxy's data-file hosts point at a closed loopback port: nothing leaves the machine.
for host in PELLIWAY_UPDATE_SERVER PELLIWAY_DATA_REPOSITORY PELLIWAY_USER_SCRIPT_SITE \
            PELLIWAY_MONSTER_LIST_SERVICE; do
  export "$host=http://127.0.0.1:9/"
done

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n "${PROXY_BENCH_KEEP:-}" ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}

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

proxy_world_begin() {  # work-directory prefix -> sets WORK; builds $WORK/client
  WORK="$(mktemp -d "/tmp/$1-XXXXXX")"
  trap cleanup EXIT
  echo "building the load client..."
  c++ -O2 -std=c++20 -Wall -Wextra -pthread -o "$WORK/client" "$ROOT/bench/proxy_bench_client.cc"
}

# The client checks every page for at least the page's size.
start_game() {  # page size [game delay ms] -> sets GAME_PORT, GAME_PID, ORIGIN, SESSION, COOKIE
  GAME_PORT="$(free_port)"
  "$BUILD/bin/fake_game_server" --port "$GAME_PORT" --page-size "$1" --delay "${2:-0}" \
    >"$WORK/game.log" 2>&1 &
  GAME_PID=$!
  PIDS+=($GAME_PID)
  export PROXY_BENCH_PAGE_BYTES="$1"
  wait_for_port "$GAME_PORT" "fake_game_server"
  ORIGIN="http://127.0.0.1:$GAME_PORT"
  SESSION="$("$WORK/client" login 127.0.0.1 "$GAME_PORT" TestChar)"
  COOKIE="PHPSESSID=$SESSION"
}

# The least pass-through scripts: every page goes through as the game sent it; with
# the state loaded, intercept.lua fetches it through the pipeline.
write_scripts() {  # scripts directory
  "$ROOT/tools/lay-least-scripts.sh" "$1" >/dev/null
}

# Starts a proxy (under the launcher words, if any) and returns once it serves a page
# for the probe's cookie: serving starts once the start-up data-file check is done.
start_proxy() {  # name, probe cookie, launcher words... -> sets INST, PROXY_PORT, PROXY_PID
  local name="$1" probe="$2"
  shift 2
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
    if "$WORK/client" run 1 0 "$ORIGIN" "probe=127.0.0.1:$PROXY_PORT:origin:$probe" \
         >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "pelliway ($name) does not serve pages; its log:" >&2
  tail -20 "$INST/proxy.log" >&2
  exit 1
}
