#!/usr/bin/env bash
# Library views benchmark: builds the optimised program in build/, makes the
# synthetic libraries once (bench/library/generate.py: 100 tracks and each of
# the sizes) and measures the views and the whole program's PSS under Xvfb in a
# private D-Bus session (see views_bench.mjs for the figures).
#
# Usage: bash bench/views.sh [--sizes 20000,100000] [--shots DIR]
# Environment: CADENZA_BENCH_DIR (default /tmp/cadenza-bench) holds the
# libraries (about 0.9 GB for 20,000 tracks, 4.1 GB for 100,000) and their scan
# caches (views/).
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=20000,100000
extra=()
while (($#)); do
    case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    --shots) extra+=("$1" "$(realpath -m "$2")"); shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done

bench_dir=${CADENZA_BENCH_DIR:-/tmp/cadenza-bench}

bash scripts/deps.sh
source scripts/configure.sh
configure_optimised build OFF
# build/ is shared with the other benchmarks: one build at a time.
flock /tmp/cadenza-release-build.lock cmake --build build --target cadenza
(cd tests/e2e && { cmp -s package-lock.json node_modules/.cadenza-installed-lock 2>/dev/null ||
    { npm ci --no-audit --no-fund >&2 && cp package-lock.json node_modules/.cadenza-installed-lock; }; })
for n in 100 ${sizes//,/ }; do
    /usr/bin/python3 bench/library/generate.py "$bench_dir/library-$n" "$n"
done

exec bash scripts/with-session.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
    node bench/views_bench.mjs --bin "$PWD/build/cadenza" --libraries "$bench_dir" --sizes "$sizes" "${extra[@]}"
