#!/usr/bin/env bash
# Builds the program and the account server (optimised) and starts the program;
# extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source scripts/configure.sh
configure_optimised build OFF
cmake --build build --target cadenza cadenza-server
exec ./build/cadenza "$@"
