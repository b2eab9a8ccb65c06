#!/usr/bin/env bash
# Window shell benchmark: builds the optimised program and the bare WebKitGTK
# window in build/, then measures both under Xvfb in a private D-Bus session
# (see shell_bench.mjs for the figures).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source scripts/configure.sh
configure_optimised build OFF
cmake --build build --target cadenza bare_webview
(cd tests/e2e && { cmp -s package-lock.json node_modules/.cadenza-installed-lock 2>/dev/null ||
    { npm ci --no-audit --no-fund >&2 && cp package-lock.json node_modules/.cadenza-installed-lock; }; })
export SDL_AUDIODRIVER=disk SDL_DISKAUDIODELAY=4 SDL_DISKAUDIOFILE=/dev/null
exec bash scripts/with-session.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
    node bench/shell_bench.mjs "$PWD/build/cadenza" "$PWD/build/bare_webview"
