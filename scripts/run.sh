#!/usr/bin/env bash
# Builds the program (optimised) and starts it; extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCADENZA_TESTS=OFF >/dev/null
cmake --build build --target cadenza
exec ./build/cadenza "$@"
