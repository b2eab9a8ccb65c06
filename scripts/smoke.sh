#!/usr/bin/env bash
# A smoke test of the optimised build, as a user gets it from scripts/run.sh: the
# program answers get_app_info through --headless and writes nothing on standard
# error (no audio library complaints on a machine without a sound card), and the
# account server starts on a free loopback port, answers one request and stops
# cleanly on SIGTERM.
#
# Usage: bash scripts/smoke.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: smoke.sh BUILD_DIR}

scratch=$(mktemp -d)
server_pid=
cleanup() {
    [[ -n "$server_pid" ]] && kill -KILL "$server_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "smoke: $*" >&2
    exit 1
}

# The program, with the machine's own audio drivers (not the tests' disk driver)
# and its log left silent, as a user starts it.
out=$(printf '%s\n' '{"id":1,"cmd":"get_app_info"}' |
    env -u SDL_AUDIODRIVER -u SDL_DISKAUDIOFILE -u SDL_DISKAUDIODELAY -u CADENZA_LOG \
        XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" \
        timeout 60 "$build/cadenza" --headless 2>"$scratch/stderr") || fail "cadenza --headless failed ($?)"
[[ "$out" == *'"id":1,"ok":{"name":"Cadenza"'* ]] || fail "unexpected get_app_info reply: $out"
if [[ -s "$scratch/stderr" ]]; then
    echo "smoke: cadenza --headless wrote on standard error:" >&2
    cat "$scratch/stderr" >&2
    exit 1
fi
echo "smoke: cadenza --headless answered get_app_info: $out"

# The server: a release record, then one request for it on loopback.
"$build/cadenza-server" release set --data "$scratch/server" --version 9.9.9 \
    --url https://example.invalid/cadenza-9.9.9 || fail "cadenza-server release set failed"
"$build/cadenza-server" serve --data "$scratch/server" --listen 127.0.0.1:0 >"$scratch/serve.out" 2>&1 &
server_pid=$!
address=
for _ in $(seq 600); do
    address=$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$scratch/serve.out")
    [[ -n "$address" ]] && break
    kill -0 "$server_pid" 2>/dev/null || fail "cadenza-server serve ended: $(cat "$scratch/serve.out")"
    sleep 0.1
done
[[ -n "$address" ]] || fail "cadenza-server serve did not listen within 60 s"
reply=$(python3 - "$address/api/releases/cadenza/latest" <<'PY'
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=30) as r:
    print(r.status, r.read().decode())
PY
) || fail "no answer from $address"
[[ "$reply" == 200*'"9.9.9"'* ]] || fail "unexpected server reply: $reply"
echo "smoke: cadenza-server answered at $address: $reply"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
((status == 0)) || fail "cadenza-server exited $status on SIGTERM"
echo "smoke: cadenza-server stopped cleanly"
