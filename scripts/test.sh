#!/usr/bin/env bash
# Builds the optimised program and server exactly as scripts/run.sh does and
# smoke-tests them, then builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test: the C++ tests through CTest, the
# page's pure functions, then the window tests. Warnings are errors in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
source scripts/configure.sh

# What a user builds and starts (scripts/run.sh), in a folder of its own so that
# the user's build/ keeps its own settings.
configure_optimised build-release ON
cmake --build build-release --target cadenza cadenza-server

configure_sanitized build-test ON
cmake --build build-test

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-disk}
export SDL_DISKAUDIODELAY=${SDL_DISKAUDIODELAY:-4}
# The audio engine of every program started by the tests plays into this file;
# tests that check the sound name their own.
export SDL_DISKAUDIOFILE=${SDL_DISKAUDIOFILE:-/dev/null}

status=0
bash scripts/smoke.sh build-release || status=$?

# The folders' layers: no include points up, none loops.
python3 scripts/includes.py || status=$?

bash scripts/with-session.sh ctest --test-dir build-test --output-on-failure -j2 || status=$?

# The page's pure functions, under node's test runner without a browser.
node --test tests/ui/ || status=$?

if [[ -x scripts/e2e.sh ]]; then
    bash scripts/e2e.sh || status=$?
fi
exit $status
