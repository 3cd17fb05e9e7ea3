#!/usr/bin/env bash
# The proxy's headline figures: page loads of a game page (30 KB unless said), interleaved
# in one run, (a) straight from the fake game server, (b) through the proxy with the
# character's state not loaded (pass-through process-page.lua and printer.lua run),
# (b2) through the proxy with the state loaded (automation on: intercept.lua fetches
# the page through the pipeline, and every page writes its page-load row), and (c)
# through tinyproxy as a plain forwarder. Every load uses a connection of its own, as
# the browser does with the proxy. Everything runs on 127.0.0.1.
#
#   bench/proxy_bench.sh [BUILD_DIR] [COUNT] [PAGE_BYTES] [GAME_DELAY_MS]
#       defaults: build, 1000 loads per leg (200 with a game delay; "-" takes the
#       default), 30720 bytes, no delay
#
# Each leg gives p50 and p99 in ms and their overhead over (a) in ms, from the
# interleaved run (each round loads every leg once, in a rotating order, so a drift of
# the machine's load falls on every leg alike). GAME_DELAY_MS holds every answer of the
# fake game server back until that long after its request came in, as from a server
# that far away (requests pipelined behind one another wait together; connects stay at
# loopback speed, so a connect on the page's path costs nothing here that a real
# server would charge): (a) shows the delay too, and the overheads stay over (a).
#
# CPU ms per page, for (b), (b2) and (c): utime+stime (clock ticks, `getconf CLK_TCK`
# a second) of the leg's process and every process below it, with the ended children
# it reaped, from /proc/<pid>/stat; so a forwarder that forks its workers is measured
# whole (tinyproxy 1.11 serves from threads of one process, which the kernel counts,
# the ended ones too, in the process's own figures). (b) and (b2) are one proxy
# process, so the interleaved run cannot tell their CPU apart. After it, COUNT more
# loads per proxy leg run one at a time in blocks of one leg (PROXY_BENCH_CPU_BLOCK
# loads, by default COUNT/5 within 10..50), the legs taking turns in a rotating order
# from round to round; the leg's process's CPU is read before each block and again
# once the block's work has settled (PROXY_BENCH_SETTLE_MS after its last answer, by
# default 50 ms + 3x the game delay, so the status query behind the last page and the
# log writes fall in the block that caused them; the line "CPU while no page loads"
# shows what that wait itself adds). A leg's CPU ms per page is its blocks' CPU over
# its blocks' loads. Each block's reading is off by less than one tick (10 ms), so at
# 300 loads in blocks of 50 a leg's figure is off by less than 0.2 ms per page,
# typically 0.03 ms. The pages/s phase (COUNT more loads per leg with 4 connections at
# once, PROXY_BENCH_CONNECTIONS; also in blocks of one leg) is read the same way for
# the CPU ms per page at that rate. The last lines give each proxy leg's p50 and p99
# overhead and its CPU per page (one at a time, and at 4 connections) as multiples of
# tinyproxy's.
#
# Run time, start-up (about 8 s) included, on a busy machine (half as much on a quiet
# one): 300 loads at 30 KB without a delay about 20 s, 1000 about a minute; with a
# delay of D ms about COUNT x 16-20 x D ms (200 loads at 20 ms: 75 s; at 50 ms: about
# 3 minutes, so pass 100 there for half); 300 KB pages about 0.1 s and 3 MB pages about
# 0.6 s per unit of COUNT (the fake builds every page anew, about 10 ms at 3 MB, in
# every leg alike, the direct one too), so 100-200 loads at 3 MB.
#
# Needs bin/pelliway and bin/fake_game_server in BUILD_DIR; installs Debian's
# tinyproxy with apt-get when it is missing (skipping leg (c) if that fails).
# PROXY_BENCH_KEEP=1 keeps the work directory (logs, timing lines) for a look.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
PAGE_SIZE="${3:-30720}"
GAME_DELAY_MS="${4:-0}"
COUNT="${2:--}"
if [[ "$COUNT" == "-" ]]; then
  if ((GAME_DELAY_MS > 0)); then COUNT=200; else COUNT=1000; fi
fi
for number in "$COUNT" "$PAGE_SIZE" "$GAME_DELAY_MS"; do
  if [[ ! "$number" =~ ^[0-9]+$ ]] || ((COUNT == 0)); then
    echo "usage: $0 [BUILD_DIR] [COUNT|-] [PAGE_BYTES] [GAME_DELAY_MS] (COUNT at least 1)" >&2
    exit 2
  fi
done
WARMUP=20
export PROXY_BENCH_SETTLE_MS="${PROXY_BENCH_SETTLE_MS:-$((50 + 3 * GAME_DELAY_MS))}"
STARTED="$SECONDS"

source "$ROOT/bench/proxy_world.sh"
proxy_world_begin pelliway-bench
start_game "$PAGE_SIZE" "$GAME_DELAY_MS"
# Two session ids make the proxy's session key unreadable, so it cannot load the
# state; the game itself takes the first one and serves the logged-in page.
COOKIE_NO_STATE="PHPSESSID=$SESSION; PHPSESSID=$SESSION"

start_proxy plain "$COOKIE_NO_STATE"
PLAIN_PORT="$PROXY_PORT"
LEGS=("a-direct=127.0.0.1:$GAME_PORT:origin:$COOKIE"
      "b-proxy-no-state@$PROXY_PID=127.0.0.1:$PLAIN_PORT:origin:$COOKIE_NO_STATE"
      "b2-proxy-state-loaded@$PROXY_PID=127.0.0.1:$PLAIN_PORT:origin:$COOKIE")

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
  TINY_PID=$!
  PIDS+=($TINY_PID)
  wait_for_port "$TINY_PORT" "tinyproxy"
  LEGS+=("c-tinyproxy@$TINY_PID=127.0.0.1:$TINY_PORT:absolute:$COOKIE")
else
  echo "tinyproxy could not be installed: its leg is skipped"
fi

echo "$COUNT loads of $PAGE_SIZE bytes per leg, game delay $GAME_DELAY_MS ms, interleaved, after"
echo "$WARMUP untimed ones; then $COUNT per proxy leg in blocks for the CPU, and $COUNT per leg"
echo "at ${PROXY_BENCH_CONNECTIONS:-4} connections for the pages/s and the CPU at that rate:"
"$WORK/client" run "$COUNT" "$WARMUP" "$ORIGIN" "${LEGS[@]}"
echo "($((SECONDS - STARTED)) s)"
