#!/usr/bin/env bash
# Library scan benchmark: builds an optimised cadenza and the two floor programs,
# generates a synthetic library (20,000 tagged MP3 files, every fifth with a cover;
# with --mix the formats people keep: 40 % MP3, 30 % FLAC, 15 % AAC, 10 % Vorbis,
# 5 % Opus) once, installs mpd and mpc for the peer if they are missing, and prints
# the figures and ratios of measure.py.
#
# Usage: bash bench/library/run.sh [--count N] [--reps N] [--no-mpd] [--mix]
# Environment: CADENZA_BENCH_DIR (default /tmp/cadenza-bench) holds the library and
# the scratch folders; about 0.9 GB for 20,000 files.
set -euo pipefail
cd "$(dirname "$0")/../.."

count=20000
reps=3
extra=()
mix=()
while (($#)); do
    case "$1" in
    --count) count=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --no-mpd) extra+=(--no-mpd); shift ;;
    --mix) mix=(--mix); shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done

bench_dir=${CADENZA_BENCH_DIR:-/tmp/cadenza-bench}
folder="$bench_dir/library${mix:+-mix}-$count"
work="$bench_dir/work"
mkdir -p "$bench_dir" "$work"

bash scripts/deps.sh
# The peer is needed by this benchmark only, so it is installed here and not by deps.sh.
# GNU time reports each process's peak resident size.
wanted=()
[[ -x /usr/bin/time ]] || wanted+=(time)
if [[ " ${extra[*]-} " != *" --no-mpd "* ]]; then
    command -v mpd >/dev/null || wanted+=(mpd)
    command -v mpc >/dev/null || wanted+=(mpc)
fi
if ((${#wanted[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >&2
    apt-get install -y -q --no-install-recommends "${wanted[@]}" >&2
fi

source scripts/configure.sh
configure_optimised build-bench OFF -DCADENZA_GTK=OFF
cmake --build build-bench --target cadenza
g++ -O2 -std=c++20 bench/library/floor_walk.cpp -o build-bench/floor_walk
g++ -O2 -std=c++20 bench/library/floor_taglib.cpp $(pkg-config --cflags --libs taglib) -o build-bench/floor_taglib

echo "generating $count files in $folder (once)" >&2
/usr/bin/python3 bench/library/generate.py "$folder" "$count" "${mix[@]}"

# A private session bus with an unlocked keyring, as on a desktop: the program reads
# its settings (and so asks the credential store) on every scan.
bash scripts/with-session.sh python3 bench/library/measure.py --cadenza build-bench/cadenza \
    --floor-walk build-bench/floor_walk --floor-taglib build-bench/floor_taglib \
    --folder "$folder" --work "$work" --reps "$reps" "${extra[@]}"
