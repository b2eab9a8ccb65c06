#!/usr/bin/env bash
# Account server benchmark: builds the optimised cadenza-server in build/, makes
# the synthetic 20,000-track library once (bench/library/generate.py) and
# measures the server beside nginx on loopback with wrk (see
# bench/server/server_bench.py for the figures). Installs wrk and nginx-light
# from Debian when missing (as root).
#
# Usage: bash bench/server.sh [--seconds N] [--runs N] [--connections N] [--commands N] [--json FILE]
# Environment: CADENZA_BENCH_DIR (default /tmp/cadenza-bench) holds the library
# (about 0.9 GB) and the benchmark's own folder (server/, hard links into it).
set -euo pipefail
cd "$(dirname "$0")/.."

extra=()
while (($#)); do
    case "$1" in
    --seconds | --runs | --connections | --threads | --commands | --devices | --json) extra+=("$1" "$2"); shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done

bench_dir=${CADENZA_BENCH_DIR:-/tmp/cadenza-bench}
library="$bench_dir/library-20000"
mkdir -p "$bench_dir"

bash scripts/deps.sh
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >&2
    apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi
export PATH="$PATH:/usr/sbin"

source scripts/configure.sh
configure_optimised build OFF
# build/ is shared with the other benchmarks: one build at a time.
nice -n 5 flock /tmp/cadenza-release-build.lock cmake --build build --target cadenza-server
/usr/bin/python3 bench/library/generate.py "$library" 20000

exec /usr/bin/python3 bench/server/server_bench.py --bin "$PWD/build/cadenza-server" --library "$library" \
    --work "$bench_dir/server" "${extra[@]}"
