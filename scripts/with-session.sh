#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked Secret Service
# (gnome-keyring), as the tests need the real credential store.
set -euo pipefail
if [[ "${1:-}" != "--inside" ]]; then
    exec dbus-run-session -- bash "$0" --inside "$@"
fi
shift
export GSETTINGS_BACKEND=memory
# A non-empty password is needed, else the login collection is never created.
printf 'cadenza-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
exec "$@"
