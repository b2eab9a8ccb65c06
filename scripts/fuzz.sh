#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 (address and undefined-
# behaviour sanitizers) in build-fuzz/ and runs each on a copy of its seed corpus
# fuzz/corpus/<target>/ for a given time, then prints the executions and any crash,
# leak, time-out or out-of-memory input found. Not part of CI: a full run takes
# 20 minutes a target.
#
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [TARGET...]
#
#   -t  time per target (default 1200, i.e. 20 minutes)
#   -j  targets run at once (default 1); each uses one core, at the lowest priority
#   TARGET  data_files, replies, headless, tags, decoder (default: all)
#
# Inputs that fail land in build-fuzz/crashes/<target>-{crash,leak,timeout,oom}-*;
# rerun one with build-fuzz/fuzz/fuzz_<target> <file> (with
# UBSAN_OPTIONS=suppressions=fuzz/ubsan.supp:halt_on_error=1). Logs are in
# build-fuzz/fuzz-logs/, grown corpora in build-fuzz/fuzz-work/ (the committed
# seeds are never written).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds=1200
parallel=1
while getopts "t:j:" opt; do
    case "$opt" in
    t) seconds="$OPTARG" ;;
    j) parallel="$OPTARG" ;;
    *) sed -n '2,18p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(data_files replies headless tags decoder)

# clang 16 and its libFuzzer runtime, plus what the project itself builds with.
missing=()
for p in clang-16 libclang-rt-16-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
        exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
"$root/scripts/deps.sh"

CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
    -DCADENZA_FUZZ=ON -DCADENZA_TESTS=OFF -DCADENZA_GTK=OFF >/dev/null
nice -n 19 ninja -C "$build" $(printf 'fuzz_%s ' "${targets[@]}")

mkdir -p "$build/crashes" "$build/fuzz-logs" "$build/fuzz-work"

# Longest input tried: JSON documents and lines stay small, MP3 files need room for
# a tag, a picture and a few frames.
max_len() {
    case "$1" in
    tags | decoder) echo 65536 ;;
    *) echo 16384 ;;
    esac
}

run_target() {
    local target="$1"
    local work="$build/fuzz-work/$target"
    local log="$build/fuzz-logs/$target.log"
    mkdir -p "$work"
    cp -n "$root/fuzz/corpus/$target/"* "$work/" 2>/dev/null || true
    # -fork keeps fuzzing after a failing input (each is saved as an artifact).
    (cd "$work" && UBSAN_OPTIONS="suppressions=$root/fuzz/ubsan.supp:halt_on_error=1:print_stacktrace=1" \
        nice -n 19 "$build/fuzz/fuzz_$target" "$work" \
        -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/crashes/$target-" -print_final_stats=1) >"$log" 2>&1 || true
}

report() {
    local target="$1"
    local log="$build/fuzz-logs/$target.log"
    local last
    last="$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)"
    echo "== $target: ${last:-no statistics, see $log}"
    local found
    found="$(ls "$build/crashes/" 2>/dev/null | grep -E "^$target-" || true)"
    if [ -n "$found" ]; then
        echo "$found" | sed "s|^|   found: $build/crashes/|"
    else
        echo "   no crash, leak, time-out or out-of-memory input"
    fi
}

running=0
for target in "${targets[@]}"; do
    echo "fuzzing $target for ${seconds}s"
    run_target "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

for target in "${targets[@]}"; do
    report "$target"
done
