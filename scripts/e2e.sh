#!/usr/bin/env bash
# Runs the window tests (tests/e2e): the real program driven through
# WebKitWebDriver under a private D-Bus session with an unlocked Secret Service and
# a virtual X server. Uses the program built by scripts/test.sh (build-test/) unless
# CADENZA_BIN names another one. Screenshots of failing tests go to
# build-test/e2e-artifacts/. Test files may be named as arguments (all by default).
set -euo pipefail
cd "$(dirname "$0")/.."

export CADENZA_BIN=${CADENZA_BIN:-$PWD/build-test/cadenza}
if [[ ! -x "$CADENZA_BIN" ]]; then
    echo "e2e: program not found at $CADENZA_BIN (build it first: bash scripts/test.sh)" >&2
    exit 1
fi

# Install the pinned packages when the lock file changed since the last install.
cd tests/e2e
if ! cmp -s package-lock.json node_modules/.cadenza-installed-lock 2>/dev/null; then
    npm ci --no-audit --no-fund >&2
    cp package-lock.json node_modules/.cadenza-installed-lock
fi
cd ../..

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-disk}
export SDL_DISKAUDIODELAY=${SDL_DISKAUDIODELAY:-4}
# The audio engine of every program started by the tests plays into this file;
# tests that check the sound name their own.
export SDL_DISKAUDIOFILE=${SDL_DISKAUDIOFILE:-/dev/null}
(($#)) || set -- tests/e2e/*.test.mjs
exec bash scripts/with-session.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
    node --test --test-concurrency=1 "$@"
