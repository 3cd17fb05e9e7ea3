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

source "$ROOT/bench/proxy_world.sh"
proxy_world_begin pelliway-bench
start_game "$PAGE_SIZE"
# Two session ids make the proxy's session key unreadable, so it cannot load the
# state; the game itself takes the first one and serves the logged-in page.
COOKIE_NO_STATE="PHPSESSID=$SESSION; PHPSESSID=$SESSION"

start_proxy plain "$COOKIE_NO_STATE"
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
