#!/usr/bin/env python3
"""Account server benchmark: whole-process figures of `cadenza-server` beside nginx.

Figures (see bench/README.md, "Account server"):
  1. requests per second of GET /api/library/tracks for a 20,000-track account
     (wrk), beside nginx serving the same JSON body as a static file; the time of
     the account's first rescan;
  2. requests per second of heartbeats with wait false (wrk with a Lua script
     posting the body), beside nginx answering the same POST with a fixed small
     body (a floor: nginx does no work for it);
  3. with 200 devices long-polling over 4 accounts, the time from posting a
     command to the held heartbeat's answer arriving: median and 99th
     percentile, one command at a time to random held devices;
  4. the server's peak resident memory (VmHWM at the end) and its PSS during
     the run.

Standard library only. Checks what it can on the way (20,000 tracks listed, no
non-2xx answers, each command handed to its device exactly once) and says so
when a check fails.
"""

import argparse
import asyncio
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "bench-password-1"
ACCOUNTS = 4


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


# ---------------------------------------------------------------- memory

def read_kib(path, key):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def pss_kib(pid):
    return read_kib(f"/proc/{pid}/smaps_rollup", "Pss")


def tree_pss_kib(root):
    """PSS of a process and its children (nginx's master and workers)."""
    pids = [root]
    try:
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(root)], capture_output=True, text=True).stdout
        pids += [int(x) for x in out.split()]
    except OSError:
        pass
    return sum(pss_kib(p) or 0 for p in pids)


class PssSampler(threading.Thread):
    """PSS of the server every half second, labelled with the phase running."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.phase = "start"
        self.samples = []  # (phase, kib)
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            kib = pss_kib(self.pid)
            if kib is not None:
                self.samples.append((self.phase, kib))
            self.stop.wait(0.5)

    def peak(self, phase=None):
        vals = [k for ph, k in self.samples if phase is None or ph == phase]
        return max(vals) if vals else None


# ---------------------------------------------------------------- server

class Server:
    def __init__(self, binary, data):
        self.binary = binary
        self.data = data
        self.proc = None
        self.host = None
        self.port = None

    def run_cli(self, *args, stdin=None):
        r = subprocess.run([self.binary, *args], input=stdin, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"cadenza-server {' '.join(args)}: exit {r.returncode}: {r.stderr.strip()}")

    def start(self):
        self.proc = subprocess.Popen([self.binary, "serve", "--data", self.data, "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=open(os.path.join(self.data, "server.log"), "w"),
                                     text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            m = re.search(r"listening on http://([^:/]+):(\d+)", line)
            if m:
                self.host, self.port = m.group(1), int(m.group(2))
                # Keep reading standard output so that the server never blocks on it.
                threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()
                return
        raise SystemExit("cadenza-server did not print its address; see " + os.path.join(self.data, "server.log"))

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                log("cadenza-server did not stop within 15 s of SIGTERM; killing it")
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def request(self, method, path, body=None, token=None, timeout=600):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        headers = {}
        if token:
            headers["Authorization"] = "Bearer " + token
        if body is not None:
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data


# ---------------------------------------------------------------- nginx

class Nginx:
    """Debian's nginx on loopback, its usual worker count, no access log."""

    def __init__(self, root, heartbeat_answer):
        self.root = root
        self.port = free_port()
        self.proc = None
        os.makedirs(os.path.join(root, "html"), exist_ok=True)
        os.makedirs(os.path.join(root, "temp"), exist_ok=True)
        answer = heartbeat_answer.replace("\\", "\\\\").replace("'", "\\'")
        conf = f"""
daemon off;
worker_processes auto;
error_log {root}/error.log warn;
pid {root}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path {root}/temp/body;
    proxy_temp_path {root}/temp/proxy;
    fastcgi_temp_path {root}/temp/fastcgi;
    uwsgi_temp_path {root}/temp/uwsgi;
    scgi_temp_path {root}/temp/scgi;
    types {{ application/json json; }}
    server {{
        listen 127.0.0.1:{self.port};
        root {root}/html;
        location = /api/remote/heartbeat {{
            default_type application/json;
            return 200 '{answer}';
        }}
    }}
}}
"""
        self.conf = os.path.join(root, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)

    def put(self, name, data):
        path = os.path.join(self.root, "html", name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)

    def start(self):
        # Workers run as "nobody" when started as root: the files must be readable.
        for d in (self.root, os.path.join(self.root, "html")):
            os.chmod(d, 0o755)
        self.proc = subprocess.Popen(["nginx", "-p", self.root, "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    raise SystemExit("nginx did not start: " + self.proc.stderr.read())
                time.sleep(0.05)
        raise SystemExit("nginx did not open its port")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------- wrk

def run_wrk(url, args, token=None, script=None):
    # A slow answer counts in the latency, not as a timeout (wrk gives up after 2 s otherwise).
    cmd = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", f"{args.seconds}s", "--latency",
           "--timeout", "30s"]
    if token:
        cmd += ["-H", "Authorization: Bearer " + token]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    fig = {"raw": out}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    fig["rps"] = float(m.group(1)) if m else float("nan")
    m = re.search(r"(\d+) requests in", out)
    fig["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    fig["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: (.*)", out)
    fig["socket_errors"] = m.group(1).strip() if m else ""

    def ms(text):
        m = re.match(r"([\d.]+)(us|ms|s)", text)
        if not m:
            return float("nan")
        return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]

    for p in ("50", "99"):
        m = re.search(rf"^\s+{p}%\s+(\S+)", out, re.M)
        fig["p" + p] = ms(m.group(1)) if m else float("nan")
    return fig


def heartbeat_script(path, token, devices):
    bodies = [json.dumps({"deviceId": d, "name": d, "platform": "linux", "state": None, "wait": False})
              for d in devices]
    lua = ["wrk.method = \"POST\"",
           "wrk.headers[\"Content-Type\"] = \"application/json\"",
           f"wrk.headers[\"Authorization\"] = \"Bearer {token}\"",
           "local bodies = {" + ", ".join(json.dumps(b) for b in bodies) + "}",
           "local n = 0",
           "request = function()",
           "  n = n + 1",
           "  return wrk.format(nil, nil, nil, bodies[(n % #bodies) + 1])",
           "end"]
    with open(path, "w") as f:
        f.write("\n".join(lua) + "\n")
    return path


# ---------------------------------------------------------------- long polls

class Conn:
    """One keep-alive HTTP/1.1 connection (asyncio streams)."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(self.host, self.port)

    async def post(self, path, token, obj):
        body = json.dumps(obj).encode()
        head = (f"POST {path} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        self.writer.write(head + body)
        await self.writer.drain()

    async def answer(self):
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        if "content-length" in headers:
            body = await self.reader.readexactly(int(headers["content-length"]))
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                chunk = await self.reader.readexactly(size + 2)
                if size == 0:
                    break
                body += chunk[:-2]
        else:
            body = b""
        return status, body


async def long_polls(host, port, tokens, args, faults):
    """200 devices hold heartbeats; commands go one at a time to random held devices."""
    per_account = args.devices // len(tokens)
    devices = [(a, f"bench-dev-{a}-{i:03d}") for a in range(len(tokens)) for i in range(per_account)]
    held_since = {}          # device -> monotonic time its held heartbeat was sent
    waiting = {}             # seq -> future resolved with the answer's arrival time
    delivered = {}           # seq -> device that received it
    timeouts = [0]           # answers without commands (the 30 s hold ran out)
    stop = asyncio.Event()

    async def device(acc, dev):
        c = Conn(host, port)
        await c.open()
        beat = {"deviceId": dev, "name": dev, "platform": "linux", "state": None, "wait": True}
        while not stop.is_set():
            held_since[dev] = time.monotonic()
            await c.post("/api/remote/heartbeat", tokens[acc], beat)
            try:
                status, body = await c.answer()
            except (asyncio.IncompleteReadError, ConnectionError) as e:
                faults.append(f"held heartbeat of {dev}: connection ended ({e!r})")
                held_since.pop(dev, None)
                return
            arrived = time.monotonic()
            held_since.pop(dev, None)
            if status != 200:
                faults.append(f"held heartbeat of {dev}: status {status} {body[:200]!r}")
                await asyncio.sleep(1)
                continue
            commands = json.loads(body).get("commands", [])
            if not commands:
                timeouts[0] += 1
            for cmd in commands:
                seq = cmd.get("value")
                if cmd.get("action") != "play" or not isinstance(seq, int):
                    faults.append(f"{dev}: unexpected command {cmd!r}")
                    continue
                if seq in delivered:
                    faults.append(f"command {seq} handed out twice ({delivered[seq]}, {dev})")
                delivered[seq] = dev
                fut = waiting.pop(seq, None)
                if fut and not fut.done():
                    fut.set_result((arrived, dev))
        c.writer.close()

    tasks = [asyncio.create_task(device(a, d)) for a, d in devices]
    # Let every device park its heartbeat before the first command.
    deadline = time.monotonic() + 60
    while len(held_since) < len(devices) and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    await asyncio.sleep(1.0)
    held_at_start = len(held_since)

    senders = []
    for t in tokens:
        c = Conn(host, port)
        await c.open()
        senders.append(c)

    rng = random.Random(15)
    latencies, round_trips = [], []
    lost = 0
    loop = asyncio.get_running_loop()
    for seq in range(args.commands):
        now = time.monotonic()
        # A device whose heartbeat has waited long enough to be parked, and not so
        # long that its 30 s hold may run out under the command.
        ready = [(a, d) for a, d in devices if d in held_since and 0.05 < now - held_since[d] < 25]
        if not ready:
            await asyncio.sleep(0.05)
            continue
        acc, dev = rng.choice(ready)
        fut = loop.create_future()
        waiting[seq] = fut
        sent = time.monotonic()
        await senders[acc].post("/api/remote/command", tokens[acc], {"deviceId": dev, "action": "play", "value": seq})
        status, body = await senders[acc].answer()
        round_trips.append((time.monotonic() - sent) * 1000)
        if status // 100 != 2:
            faults.append(f"command {seq} to {dev}: status {status} {body[:200]!r}")
            waiting.pop(seq, None)
            continue
        try:
            arrived, got = await asyncio.wait_for(fut, 35)
        except asyncio.TimeoutError:
            lost += 1
            faults.append(f"command {seq} to {dev}: no held heartbeat answered it within 35 s")
            continue
        if got != dev:
            faults.append(f"command {seq} for {dev} arrived at {got}")
        latencies.append((arrived - sent) * 1000)
        await asyncio.sleep(args.gap_ms / 1000)

    stop.set()
    for c in senders:
        c.writer.close()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return {"held_at_start": held_at_start, "devices": len(devices), "latencies": latencies,
            "round_trips": round_trips, "lost": lost, "timeouts": timeouts[0]}


# ---------------------------------------------------------------- main

def link_tree(src, dst):
    """Hard links of every file of src under dst (copies across file systems)."""
    for dirpath, _, files in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        out = os.path.join(dst, rel)
        os.makedirs(out, exist_ok=True)
        for name in files:
            a, b = os.path.join(dirpath, name), os.path.join(out, name)
            try:
                os.link(a, b)
            except OSError:
                shutil.copy2(a, b)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--library", required=True, help="the generated library (bench/library/generate.py)")
    ap.add_argument("--work", required=True, help="scratch folder, emptied first")
    ap.add_argument("--seconds", type=int, default=10, help="length of each wrk run")
    ap.add_argument("--connections", type=int, default=4)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--runs", type=int, default=3, help="wrk runs of each kind, server and nginx interleaved")
    ap.add_argument("--devices", type=int, default=200)
    ap.add_argument("--commands", type=int, default=500)
    ap.add_argument("--gap-ms", type=float, default=70,
                    help="pause between commands: 500 x 70 ms outlasts the 30 s hold, so every held "
                         "heartbeat also runs out once and is re-armed during the run")
    ap.add_argument("--json", help="write every figure here as JSON")
    args = ap.parse_args()

    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing (bench/server.sh installs it)")

    if os.path.exists(args.work):
        shutil.rmtree(args.work)
    data = os.path.join(args.work, "data")
    os.makedirs(data)
    faults = []
    server = Server(args.bin, data)
    users = [f"bench{i}" for i in range(ACCOUNTS)]
    for u in users:
        server.run_cli("user", "add", "--data", data, "--name", u, stdin=PASSWORD + "\n")
    music = os.path.join(data, "music", users[0])
    log(f"linking {args.library} into {music}")
    link_tree(args.library, music)

    server.start()
    sampler = PssSampler(server.proc.pid)
    sampler.start()
    pss_idle = pss_kib(server.proc.pid)
    tokens = []
    for u in users:
        st, body = server.request("POST", "/api/auth/login", {"username": u, "password": PASSWORD})
        if st != 200:
            raise SystemExit(f"login of {u}: {st} {body[:200]!r}")
        tokens.append(json.loads(body)["token"])

    sampler.phase = "rescan"
    t0 = time.monotonic()
    st, body = server.request("POST", "/api/library/rescan", token=tokens[0], timeout=1800)
    rescan_ms = (time.monotonic() - t0) * 1000
    if st // 100 != 2:
        raise SystemExit(f"rescan: {st} {body[:300]!r}")
    t0 = time.monotonic()
    st, again = server.request("POST", "/api/library/rescan", token=tokens[0], timeout=1800)
    rescan_again_ms = (time.monotonic() - t0) * 1000
    pss_after_rescan = pss_kib(server.proc.pid)
    log(f"first rescan {rescan_ms:.0f} ms, unchanged rescan {rescan_again_ms:.0f} ms")

    sampler.phase = "tracks"
    t0 = time.monotonic()
    st, tracks_body = server.request("GET", "/api/library/tracks", token=tokens[0])
    one_list_ms = (time.monotonic() - t0) * 1000
    if st != 200:
        raise SystemExit(f"tracks: {st} {tracks_body[:300]!r}")
    tracks = json.loads(tracks_body)
    expected = sum(1 for _, _, fs in os.walk(args.library) for f in fs if f.lower().endswith(".mp3"))
    if len(tracks) != expected:
        faults.append(f"track list has {len(tracks)} tracks, the folder {expected} MP3 files")
    log(f"track list: {len(tracks)} tracks, {len(tracks_body)} bytes, {one_list_ms:.0f} ms once")

    # The heartbeat answer nginx gives back: the same bytes as the server's.
    st, hb_answer = server.request("POST", "/api/remote/heartbeat", token=tokens[1],
                                   body={"deviceId": "probe", "name": "probe", "platform": "linux",
                                         "state": None, "wait": False})
    if st != 200:
        raise SystemExit(f"heartbeat: {st} {hb_answer[:300]!r}")

    nginx = Nginx(os.path.join(args.work, "nginx"), hb_answer.decode())
    nginx.put("tracks.json", tracks_body)
    nginx.start()
    script = heartbeat_script(os.path.join(args.work, "heartbeat.lua"), tokens[1],
                              [f"wrk-dev-{i}" for i in range(4)])
    server_url = f"http://{server.host}:{server.port}"
    nginx_url = f"http://127.0.0.1:{nginx.port}"

    results = {"tracks": {"server": [], "nginx": []}, "heartbeat": {"server": [], "nginx": []}}
    nginx_pss = []
    for kind in ("tracks", "heartbeat"):
        sampler.phase = kind
        for run in range(args.runs):
            if kind == "tracks":
                s = run_wrk(server_url + "/api/library/tracks", args, token=tokens[0])
                n = run_wrk(nginx_url + "/tracks.json", args)
                nginx_pss.append(tree_pss_kib(nginx.proc.pid))
            else:
                s = run_wrk(server_url + "/api/remote/heartbeat", args, script=script)
                n = run_wrk(nginx_url + "/api/remote/heartbeat", args, script=script)
            for who, fig in (("server", s), ("nginx", n)):
                results[kind][who].append(fig)
                if fig["socket_errors"]:
                    faults.append(f"{kind} on {who}, run {run + 1}: socket errors {fig['socket_errors']}")
                if fig["non2xx"] or fig["requests"] == 0:
                    faults.append(f"{kind} on {who}, run {run + 1}: {fig['non2xx']} non-2xx of "
                                  f"{fig['requests']} requests")
                log(f"{kind} {who} run {run + 1}: {fig['rps']:.1f} req/s, p50 {fig['p50']:.2f} ms, "
                    f"p99 {fig['p99']:.2f} ms, socket errors: {fig['socket_errors'] or 'none'}")
            if not server.alive():
                raise SystemExit(f"cadenza-server ended during the {kind} runs: exit {server.proc.returncode}")
    nginx.stop()

    sampler.phase = "long-poll"
    lp = asyncio.run(long_polls(server.host, server.port, tokens, args, faults))
    pss_long_poll = sampler.peak("long-poll")
    if not server.alive():
        faults.append(f"cadenza-server ended during the long polls: exit {server.proc.returncode}")

    # Password checks are Argon2id with 64 MiB each: the peak is theirs, and four
    # at once (one per worker) show the most that logins can take.
    hwm = read_kib(f"/proc/{server.proc.pid}/status", "VmHWM")
    sampler.phase = "logins"
    logins = [threading.Thread(target=server.request, args=("POST", "/api/auth/login"),
                               kwargs={"body": {"username": u, "password": PASSWORD}}) for u in users]
    for t in logins:
        t.start()
    for t in logins:
        t.join()
    hwm_logins = read_kib(f"/proc/{server.proc.pid}/status", "VmHWM")
    sampler.phase = "end"
    time.sleep(1)
    pss_end = pss_kib(server.proc.pid)
    sampler.stop.set()
    sampler.join()  # no sample of the shutdown
    rc = server.stop()
    if rc not in (0, -signal.SIGTERM):
        faults.append(f"cadenza-server exited with {rc} on SIGTERM")

    # ------------------------------------------------------------ report
    def med(kind, who, key="rps"):
        return statistics.median(f[key] for f in results[kind][who])

    lat = lp["latencies"]
    mib = lambda kib: kib / 1024 if kib is not None else float("nan")
    report = {
        "tracks": len(tracks), "tracks_bytes": len(tracks_body),
        "rescan_ms": rescan_ms, "rescan_unchanged_ms": rescan_again_ms, "one_list_ms": one_list_ms,
        "wrk": {"threads": args.threads, "connections": args.connections, "seconds": args.seconds},
        "tracks_rps": {w: [f["rps"] for f in results["tracks"][w]] for w in ("server", "nginx")},
        "tracks_p99_ms": {w: [f["p99"] for f in results["tracks"][w]] for w in ("server", "nginx")},
        "heartbeat_rps": {w: [f["rps"] for f in results["heartbeat"][w]] for w in ("server", "nginx")},
        "heartbeat_p99_ms": {w: [f["p99"] for f in results["heartbeat"][w]] for w in ("server", "nginx")},
        "long_poll": {"devices": lp["devices"], "held_at_start": lp["held_at_start"], "commands": len(lat),
                      "lost": lp["lost"], "hold_timeouts": lp["timeouts"],
                      "median_ms": statistics.median(lat) if lat else None,
                      "p99_ms": percentile(lat, 99), "max_ms": max(lat) if lat else None,
                      "command_round_trip_median_ms": statistics.median(lp["round_trips"]) if lp["round_trips"] else None},
        "memory_kib": {"vmhwm_end": hwm, "vmhwm_after_4_logins": hwm_logins,
                       "pss_peak_start": sampler.peak("start"), "pss_idle": pss_idle, "pss_after_rescan": pss_after_rescan,
                       "pss_peak": sampler.peak(), "pss_peak_rescan": sampler.peak("rescan"),
                       "pss_peak_tracks": sampler.peak("tracks"),
                       "pss_peak_heartbeat": sampler.peak("heartbeat"), "pss_peak_long_poll": pss_long_poll,
                       "pss_end": pss_end, "nginx_pss_tracks": nginx_pss,
                       "pss_samples": sampler.samples},
        "faults": faults,
    }
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)

    ts, tn = med("tracks", "server"), med("tracks", "nginx")
    hs, hn = med("heartbeat", "server"), med("heartbeat", "nginx")
    print(f"\nAccount server, {len(tracks)} tracks ({len(tracks_body) / 1e6:.1f} MB list); "
          f"wrk -t{args.threads} -c{args.connections} -d{args.seconds}s, median of {args.runs} runs each")
    print(f"| figure | cadenza-server | nginx | nginx / server |")
    print(f"|---|---|---|---|")
    print(f"| GET /api/library/tracks, requests/s | {ts:.1f} | {tn:.1f} | {tn / ts:.1f} |")
    print(f"|   per run | {', '.join(f'{x:.1f}' for x in report['tracks_rps']['server'])} | "
          f"{', '.join(f'{x:.1f}' for x in report['tracks_rps']['nginx'])} | |")
    print(f"|   99th percentile latency (median of runs) | {med('tracks', 'server', 'p99'):.1f} ms | "
          f"{med('tracks', 'nginx', 'p99'):.1f} ms | |")
    print(f"| heartbeat, wait false, requests/s | {hs:.0f} | {hn:.0f} (fixed answer: floor) | {hn / hs:.1f} |")
    print(f"|   per run | {', '.join(f'{x:.0f}' for x in report['heartbeat_rps']['server'])} | "
          f"{', '.join(f'{x:.0f}' for x in report['heartbeat_rps']['nginx'])} | |")
    print(f"| first rescan of {len(tracks)} tracks | {rescan_ms:.0f} ms | | |")
    print(f"| rescan, unchanged | {rescan_again_ms:.0f} ms | | |")
    lpr = report["long_poll"]
    print(f"| command to held heartbeat answered, {lpr['devices']} devices ({lpr['held_at_start']} held at start), "
          f"{lpr['commands']} commands: median, p99, max | {lpr['median_ms']:.2f} ms, {lpr['p99_ms']:.2f} ms, "
          f"{lpr['max_ms']:.2f} ms | | |")
    print(f"|   command's own answer (204), median | {lpr['command_round_trip_median_ms']:.2f} ms | | |")
    print(f"|   held heartbeats that ran out (30 s) and were re-armed | {lpr['hold_timeouts']} | | |")
    m = report["memory_kib"]
    print(f"| peak resident (VmHWM at the end; the logins' Argon2 set it) | {mib(m['vmhwm_end']):.1f} MiB | | |")
    print(f"|   after 4 logins at once | {mib(m['vmhwm_after_4_logins']):.1f} MiB | | |")
    print(f"| PSS peak during the first 4 logins (one at a time) | {mib(m['pss_peak_start']):.1f} MiB | | |")
    print(f"| PSS: idle, peak in rescan, after rescan, peak in tracks / heartbeats / long polls, end | "
          f"{mib(m['pss_idle']):.1f}, {mib(m['pss_peak_rescan']):.1f}, {mib(m['pss_after_rescan']):.1f}, "
          f"{mib(m['pss_peak_tracks']):.1f} / "
          f"{mib(m['pss_peak_heartbeat']):.1f} / {mib(m['pss_peak_long_poll']):.1f}, {mib(m['pss_end']):.1f} MiB | "
          f"{', '.join(f'{mib(k):.1f}' for k in nginx_pss)} MiB (tracks) | |")
    if faults:
        print("\nFaults:")
        for f in faults[:50]:
            print("  - " + f)
        if len(faults) > 50:
            print(f"  ... and {len(faults) - 50} more")
        sys.exit(1)
    print("\nChecks: every answer 2xx, every command delivered once to its device.")


if __name__ == "__main__":
    main()
