#!/usr/bin/env bash
# A smaller example: a sender process streams a moving test pattern at 30 fps into the
# stream-fed camera's shared-memory channel for 5 s, and a receiver process reports what arrived
# (both in demo/channel/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" >/dev/null
bin="$root/build/bin"

"$bin/vyx_demo_receiver" 10 &
receiver=$!
trap 'kill "$receiver" 2>/dev/null || true' EXIT
sleep 0.2
"$bin/vyx_demo_sender" 5
wait "$receiver"
trap - EXIT
