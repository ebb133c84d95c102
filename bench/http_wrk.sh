#!/usr/bin/env bash
# Requests per second and p99 latency of the board's HTTP server under wrk
# (64 connections): GET "/", one static asset, and the guarded
# GET /api/health-board with a signed token (the user's database holding
# three open cards) and without one, side by side in three rounds; the last
# line gives the medians of the board's and the refusal's rates over the rate
# of "/" (target for the board: >= 0.5).
# Builds the release tree, then runs bench_app_http, which makes a temporary
# web/dist and data directory, serves the application on a free loopback
# port, runs wrk and stops the server. Extra arguments go to bench_app_http
# (--seconds N, --connections N, --threads N, --cards N, --rounds N). VEXMOOR_BUILD_DIR
# names an already built tree to use instead of building build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${VEXMOOR_BUILD_DIR:-}" ]; then
  exec "$VEXMOOR_BUILD_DIR/bench/bench_app_http" "$@"
fi
bash scripts/build.sh >/dev/null
exec ./build/bench/bench_app_http "$@"
