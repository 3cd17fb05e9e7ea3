#!/usr/bin/env bash
# The proxy's headline figure: page loads of a 30 KB game page, interleaved in one
# run, (a) straight from the fake game server, (b) through the proxy with the
# character's state not loaded (pass-through process-page.lua and printer.lua run),
# (b2) through the proxy with the state loaded (automation on: intercept.lua fetches
# the page through the pipeline, and every page writes its page-load row), and (c)
# through tinyproxy as a plain forwarder. Every load uses a connection of its own, as
# the browser does with the proxy. Each leg gives p50 and p99 in ms and their overhead over (a) in ms;
# then COUNT more loads per leg with 4 connections at once give its pages/s.
# Everything runs on 127.0.0.1.
#
#   bench/proxy_bench.sh [BUILD_DIR] [COUNT]     (defaults: build, 1000)
#
# Needs bin/pelliway and bin/fake_game_server in BUILD_DIR; installs Debian's
# tinyproxy with apt-get when it is missing (skipping leg (c) if that fails).
# PROXY_BENCH_KEEP=1 keeps the work directory (logs, timing lines) for a look;
# PROXY_BENCH_CONNECTIONS sets the connections of the pages/s phase (default 4).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
COUNT="${2:-1000}"
WARMUP=20
PAGE_SIZE=30720

for exe in pelliway fake_game_server; do
  [[ -x "$BUILD/bin/$exe" ]] || { echo "missing $BUILD/bin/$exe (build it first)" >&2; exit 1; }
done

# The proxy's data-file hosts point at a closed loopback port: nothing leaves the machine.
for host in PELLIWAY_UPDATE_SERVER PELLIWAY_DATA_REPOSITORY PELLIWAY_USER_SCRIPT_SITE \
            PELLIWAY_MONSTER_LIST_SERVICE; do
  export "$host=http://127.0.0.1:9/"
done

WORK="$(mktemp -d /tmp/pelliway-bench-XXXXXX)"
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
c++ -O2 -std=c++20 -Wall -Wextra -o "$WORK/client" "$ROOT/bench/proxy_bench_client.cc"

# ---- the fake game server ---------------------------------------------------------
GAME_PORT="$(free_port)"
"$BUILD/bin/fake_game_server" --port "$GAME_PORT" --page-size "$PAGE_SIZE" >"$WORK/game.log" 2>&1 &
PIDS+=($!)
wait_for_port "$GAME_PORT" "fake_game_server"
ORIGIN="http://127.0.0.1:$GAME_PORT"
SESSION="$("$WORK/client" login 127.0.0.1 "$GAME_PORT" TestChar)"
COOKIE="PHPSESSID=$SESSION"
# Two session ids make the proxy's session key unreadable, so it cannot load the
# state; the game itself takes the first one and serves the logged-in page.
COOKIE_NO_STATE="PHPSESSID=$SESSION; PHPSESSID=$SESSION"

# ---- the proxy: an installation of its own (bin/ beside Resources/) -----------------
# The scripts a player who changes nothing would run: every page goes through as the
# game sent it; with the state loaded, intercept.lua fetches it through the pipeline.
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

start_proxy() {  # name -> sets PROXY_PORT
  local inst="$WORK/$1"
  mkdir -p "$inst/bin" "$inst/Resources/scripts" "$inst/Resources/cache/data" "$inst/data"
  cp "$BUILD/bin/pelliway" "$inst/bin/pelliway"
  write_scripts "$inst/Resources/scripts"
  PROXY_PORT="$(free_port)"
  (cd "$inst" && PELLIWAY_SERVER="$ORIGIN/" PELLIWAY_PORT="$PROXY_PORT" PELLIWAY_LAUNCH_BROWSER=0 \
     PELLIWAY_DIRECTORY="$inst/data" exec "$inst/bin/pelliway" >"$inst/proxy.log" 2>&1) &
  PIDS+=($!)
  wait_for_port "$PROXY_PORT" "pelliway ($1)"
  # Serving starts once the start-up data-file check is done.
  for _ in $(seq 1 200); do
    if "$WORK/client" run 1 0 "$ORIGIN" "probe=127.0.0.1:$PROXY_PORT:origin:$COOKIE_NO_STATE" \
         >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "pelliway ($1) does not serve pages; its log:" >&2
  tail -20 "$inst/proxy.log" >&2
  exit 1
}

start_proxy plain
PLAIN_PORT="$PROXY_PORT"
LEGS=("a-direct=127.0.0.1:$GAME_PORT:origin:$COOKIE"
      "b-proxy-no-state=127.0.0.1:$PLAIN_PORT:origin:$COOKIE_NO_STATE"
      "b2-proxy-state-loaded=127.0.0.1:$PLAIN_PORT:origin:$COOKIE")

# ---- tinyproxy as a plain forwarder -------------------------------------------------
if ! command -v tinyproxy >/dev/null 2>&1; then
  echo "installing tinyproxy..."
  (apt-get install -y tinyproxy >/dev/null 2>&1 ||
     { apt-get update >/dev/null 2>&1 && apt-get install -y tinyproxy >/dev/null 2>&1; }) || true
fi
if command -v tinyproxy >/dev/null 2>&1; then
  TINY_PORT="$(free_port)"
  cat >"$WORK/tinyproxy.conf" <<CONF
Port $TINY_PORT
Listen 127.0.0.1
Timeout 60
MaxClients 200
Allow 127.0.0.1
LogLevel Critical
DisableViaHeader Yes
CONF
  tinyproxy -d -c "$WORK/tinyproxy.conf" >"$WORK/tinyproxy.log" 2>&1 &
  PIDS+=($!)
  wait_for_port "$TINY_PORT" "tinyproxy"
  LEGS+=("c-tinyproxy=127.0.0.1:$TINY_PORT:absolute:$COOKIE")
else
  echo "tinyproxy could not be installed: its leg is skipped"
fi

echo "$COUNT loads of $PAGE_SIZE bytes per leg, interleaved, after $WARMUP untimed ones;"
echo "then $COUNT per leg at ${PROXY_BENCH_CONNECTIONS:-4} connections for the pages/s:"
"$WORK/client" run "$COUNT" "$WARMUP" "$ORIGIN" "${LEGS[@]}"
