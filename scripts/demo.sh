#!/usr/bin/env bash
# The main job: a live stream played into "VYX HD Webcam" and the default speaker and a camera
# captured into "VYX HD Camera" from Python, watched by a capture program in another process that
# writes a PNG snapshot of each camera. Starts what the machine lacks (streaming server and
# stream, test camera, sound server) and ends by itself.
#   scripts/demo.sh [--url URL] [--camera LINK] [--size WIDTHxHEIGHT] [--duration SECONDS]
#   scripts/demo.sh --help
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for arg in "$@"; do
  case "$arg" in
    -h|--help) exec /usr/bin/python3 "$root/demo/run_demo.py" --help ;;
  esac
done
# The options are checked before the build, by the demo's own parser, so a mistake answers at once.
/usr/bin/python3 "$root/demo/run_demo.py" --check-options "$@" || exit $?
export VYX_BUILD_DIR="${VYX_BUILD_DIR:-$root/build}"
echo "demo: building (the first run installs what is missing and takes a few minutes)"
log="$(mktemp)"
if ! "$root/scripts/build.sh" >"$log" 2>&1; then
  tail -n 40 "$log"; rm -f "$log"
  echo "demo: the build failed" >&2
  exit 1
fi
rm -f "$log"
exec /usr/bin/python3 "$root/demo/run_demo.py" "$@"
