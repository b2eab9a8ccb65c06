#!/usr/bin/env bash
# Bare decoding cost per format: FFmpeg (bench/player/ffmpeg_floor.cpp) beside the
# format's reference library where there is one (bench/player/reference_floor.cpp:
# libFLAC, libvorbisfile, libopusfile), on 3-minute files made from the same sox
# signal as the playback benchmark. CPU seconds per minute of audio, median of
# RUNS runs (default 5), and the ratio FFmpeg / reference.
#
# Usage: bash bench/player/decoders.sh [RUNS]
# Needs sox, flac, vorbis-tools, opus-tools, ffmpeg, libavformat-dev,
# libavcodec-dev, and for the reference column libflac-dev, libvorbis-dev and
# libopusfile-dev.
set -euo pipefail
runs=${1:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/cadenza-decoders.XXXXXX)
trap 'rm -rf "$work"' EXIT

g++ -O2 -o "$work/ffmpeg_floor" "$here/ffmpeg_floor.cpp" $(pkg-config --cflags --libs libavformat libavcodec libavutil)
reference=1
g++ -O2 -o "$work/reference_floor" "$here/reference_floor.cpp" $(pkg-config --cflags --libs flac vorbisfile opusfile) \
    2>/dev/null || reference=0

signal() { # rate bits out
    sox -q -R -D -n -r "$1" -c 2 -b "$2" "$3" synth 180 pinknoise vol 0.4 synth 180 sine mix 220-1760 vol 0.6
}
signal 44100 16 "$work/s16.wav"
signal 96000 24 "$work/s24.wav"
signal 48000 16 "$work/s48.wav"
flac --silent -o "$work/flac16.flac" "$work/s16.wav"
flac --silent -o "$work/flac24.flac" "$work/s24.wav"
oggenc -Q -q 6 -o "$work/vorbis.ogg" "$work/s16.wav"
opusenc --quiet --bitrate 160 "$work/s48.wav" "$work/opus.opus"
ffmpeg -nostdin -v error -i "$work/s16.wav" -c:a aac -b:a 256k "$work/aac.m4a"

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
per_minute() { # command... -> CPU seconds per minute of audio, median of $runs
    for _ in $(seq "$runs"); do
        nice -n 19 "$@" | awk '{printf "%.6f\n", $1 / ($2 / 60)}'
    done | median
}

printf '%-14s %12s %12s %8s\n' format ffmpeg reference ratio
for case in "flac16 flac16.flac flac" "flac24 flac24.flac flac" "vorbis vorbis.ogg vorbis" \
            "opus opus.opus opus" "aac aac.m4a -"; do
    set -- $case
    ff=$(per_minute "$work/ffmpeg_floor" "$work/$2")
    if [[ $3 != - && $reference == 1 ]]; then
        ref=$(per_minute "$work/reference_floor" "$3" "$work/$2")
        printf '%-14s %12s %12s %8.2f\n' "$1" "$ff" "$ref" "$(echo "$ff / $ref" | bc -l)"
    else
        printf '%-14s %12s %12s %8s\n' "$1" "$ff" - -
    fi
done
