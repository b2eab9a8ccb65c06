#!/usr/bin/env bash
# Page benchmark: builds the optimised program in build/, makes the synthetic
# 20,000-track library once (bench/library/generate.py) and measures the page
# under Xvfb in a private D-Bus session (see page_bench.mjs for the figures).
#
# Usage: bash bench/page.sh [--minutes N] [--runs N]
# Environment: CADENZA_BENCH_DIR (default /tmp/cadenza-bench) holds the library
# (about 0.9 GB) and the benchmark's own folders.
set -euo pipefail
cd "$(dirname "$0")/.."

extra=()
while (($#)); do
    case "$1" in
    --minutes | --runs) extra+=("$1" "$2"); shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done

bench_dir=${CADENZA_BENCH_DIR:-/tmp/cadenza-bench}
library="$bench_dir/library-20000"
mkdir -p "$bench_dir/page"

bash scripts/deps.sh
source scripts/configure.sh
configure_optimised build OFF
# build/ is shared with the other benchmarks: one build at a time.
flock /tmp/cadenza-release-build.lock cmake --build build --target cadenza
(cd tests/e2e && { cmp -s package-lock.json node_modules/.cadenza-installed-lock 2>/dev/null ||
    { npm ci --no-audit --no-fund >&2 && cp package-lock.json node_modules/.cadenza-installed-lock; }; })
/usr/bin/python3 bench/library/generate.py "$library" 20000

exec bash scripts/with-session.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
    node bench/page_bench.mjs --bin "$PWD/build/cadenza" --library "$library" --work "$bench_dir/page" "${extra[@]}"
