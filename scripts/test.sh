#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (GoogleTest and pytest suites) with ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" "$@"
cd "$root/build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
