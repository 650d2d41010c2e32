#!/usr/bin/env bash
# The consumer program against a sending process on the stream-fed camera: it opens the camera,
# counts new pictures, writes a PNG snapshot and ends by itself with success.
#   consumer_run.sh REGSVR FLVCAM_LIBRARY SENDER CONSUMER
set -euo pipefail
regsvr="$1" library="$2" sender="$3" consumer="$4"
work="$(mktemp -d)"
sender_pid=""
cleanup() {
  if [ -n "$sender_pid" ]; then
    kill "$sender_pid" 2>/dev/null || true
    wait "$sender_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config"
# The camera's channel lives in a runtime folder of the test's own, removed with it (the sender is
# killed, and leaves its channel behind).
mkdir -m 0700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
export PULSE_SERVER="unix:$work/no-sound-server"  # the sound check reports and goes on
"$regsvr" "$library" >/dev/null
"$sender" 20 >/dev/null &
sender_pid=$!
out="$("$consumer" --camera "VYX HD Webcam" --duration 2 --wait 15 --out "$work")"
echo "$out"
grep -Eq '^VYX HD Webcam: [0-9]+ frames received \(([1-9][0-9]+) new pictures\).* 1280x720 ' <<<"$out"
grep -q '^audio: not measured' <<<"$out"
[ "$(head -c 8 "$work/vyx-hd-webcam.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ]
