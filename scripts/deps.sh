#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with, skipping
# the ones already present so that a warm machine pays only a dpkg query.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    libboost-dev rapidjson-dev libspdlog-dev libfmt-dev
    libglib2.0-dev libsecret-1-dev
    libgtk-3-dev libwebkit2gtk-4.1-dev
    libsdl2-dev libmpg123-dev libsoxr-dev libtag1-dev libicu-dev
    libcurl4-openssl-dev libssl-dev ca-certificates openssl
    libsqlite3-dev libsodium-dev libgdk-pixbuf-2.0-dev
    libgtest-dev libcpp-httplib-dev
    dbus dbus-x11 gnome-keyring
    xvfb xauth libgl1-mesa-dri webkit2gtk-driver fonts-noto-color-emoji
    sox lame python3-mutagen flac opus-tools vorbis-tools ffmpeg
    libavformat-dev libavcodec-dev libavutil-dev
    librsvg2-bin desktop-file-utils appstream x11-utils
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

# Node.js may come from elsewhere than Debian (with npm bundled); only install it when absent.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >&2
    apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi
