#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (GoogleTest and pytest suites) with ctest.
#   scripts/test.sh              release build in build/
#   scripts/test.sh --sanitize   the same tests built with address and undefined-behaviour
#                                sanitizers (with float-to-integer overflow, which GCC's
#                                undefined-behaviour set leaves out), in build-sanitize/
#   scripts/test.sh --sanitize-thread   with the thread sanitizer, in build-tsan/
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = "--sanitize" ]; then
  shift
  export VYX_BUILD_DIR="$root/build-sanitize"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  "$root/scripts/build.sh" -DVYX_SANITIZE=address,undefined,float-cast-overflow -DCMAKE_BUILD_TYPE=Debug "$@"
elif [ "${1:-}" = "--sanitize-thread" ]; then
  shift
  export VYX_BUILD_DIR="$root/build-tsan"
  export TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}"
  "$root/scripts/build.sh" -DVYX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug "$@"
else
  export VYX_BUILD_DIR="$root/build"
  "$root/scripts/build.sh" "$@"
fi
cd "$VYX_BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 600
