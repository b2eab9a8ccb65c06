#!/usr/bin/env python3
"""Whole-process figures of the audio engine through the headless bridge.

A 3-minute 320 kbps 44.1 kHz MP3 is played to a 48 kHz output (the scan cache
says most tracks are 48 kHz), so the resampler runs. SDL's dummy driver consumes
samples at real-time pace. Reported beside the bare libmpg123 decode of the same
file (the floor):
  - CPU seconds per minute of playback (run time of all the process's threads);
  - command-to-"playing" latency of player_play_tracks (median of N);
  - player_seek to its state event (median of N);
  - command to the first non-silent sample at the output (disk driver at
    real-time pace, file polled);
  - peak resident memory (VmHWM).

With --format flac16 (FLAC 16-bit 44.1 kHz), flac24 (FLAC 24-bit 96 kHz) or aac
(AAC 256 kbit/s 44.1 kHz in MP4) the same signal is played in that format instead,
beside the bare FFmpeg decode of the same file (bench/player/ffmpeg_floor.cpp). The
file keeps the name bench.mp3: the player decodes by content.

Usage: python3 bench/player/player_bench.py [--bin build/cadenza] [--seconds 60] [--format mp3]
Needs sox, lame and g++ with libmpg123; for the other formats flac, ffmpeg and the
FFmpeg development packages.
"""
import argparse, json, os, select, shutil, statistics, struct, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))


class Cadenza:
    def __init__(self, binary, env):
        self.p = subprocess.Popen([binary, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.buf = b""
        self.next_id = 0

    def send(self, cmd, args=None):
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n"
        self.p.stdin.write(line.encode())
        return self.next_id

    def lines(self, timeout):
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                yield time.monotonic(), json.loads(line)
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from cadenza")
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    raise EOFError("cadenza ended")
                self.buf += chunk

    def wait(self, pred, timeout=30):
        for t, msg in self.lines(timeout):
            if pred(msg):
                return t, msg

    def call(self, cmd, args=None, timeout=60):
        i = self.send(cmd, args)
        return self.wait(lambda m: m.get("id") == i, timeout)[1]

    def cpu_seconds(self):
        # Run time of every thread in nanoseconds (schedstat): the clock-tick counts
        # of /proc/PID/stat are too coarse for a process this quiet. No thread starts
        # or ends while a track plays, so the sum over live threads is the process's.
        total = 0
        for tid in os.listdir(f"/proc/{self.p.pid}/task"):
            try:
                with open(f"/proc/{self.p.pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError):
                pass
        return total / 1e9

    def peak_rss_mib(self):
        for line in open(f"/proc/{self.p.pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return 0.0

    def close(self):
        self.p.stdin.close()
        self.p.wait(10)


def state_is(status):
    return lambda m: m.get("event") == "player://state-changed" and m["payload"]["status"] == status


def setup_dirs(root, mp3):
    data = os.path.join(root, "data", "com.cadenza.app")
    os.makedirs(data, exist_ok=True)
    music = os.path.dirname(mp3)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"music_folder": music, "active_source": "", "server_url": "", "auth_token": None,
                   "profile_username": None}, f)
    track = {"id": "x.mp3", "title": "", "artist": "", "album": "", "genre": "", "year": None,
             "durationSecs": 1.0, "cover": None, "sampleRate": 48000}
    with open(os.path.join(data, "scan_cache.json"), "w") as f:
        json.dump({"entries": {"x.mp3": {"mtime": 0, "size": 0, "track": track}}}, f)


def env_for(root, driver, extra=None):
    env = dict(os.environ)
    env.update({"XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CACHE_HOME": os.path.join(root, "cache"),
                "SDL_AUDIODRIVER": driver})
    env.pop("SDL_DISKAUDIODELAY", None)
    env.update(extra or {})
    return env


def play_args():
    return {"trackIds": ["bench.mp3"], "startIndex": 0, "shuffle": False}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "..", "build", "cadenza"))
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--repeats", type=int, default=15)
    ap.add_argument("--format", choices=["mp3", "flac16", "flac24", "aac"], default="mp3")
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="cadenza-bench-")
    try:
        music = os.path.join(root, "music")
        os.makedirs(music)
        mp3 = os.path.join(music, "bench.mp3")
        rate, bits = {"flac24": (96000, 24)}.get(a.format, (44100, 16))
        signal = (f"sox -q -R -D -n -r {rate} -c 2 -b {bits} -t wav - synth 180 pinknoise vol 0.4 "
                  f"synth 180 sine mix 220-1760 vol 0.6 2>/dev/null")
        encoder = {"mp3": f"lame --quiet --cbr -b 320 - '{mp3}'",
                   "flac16": f"flac --silent --force -o '{mp3}' -",
                   "flac24": f"flac --silent --force -o '{mp3}' -",
                   "aac": f"ffmpeg -nostdin -v error -f wav -i - -c:a aac -b:a 256k -f mp4 '{mp3}'"}[a.format]
        subprocess.run(f"{signal} | {encoder}", shell=True, check=True)

        floor_bin = os.path.join(root, "decode_floor")
        if a.format == "mp3":
            subprocess.run(["g++", "-O2", "-o", floor_bin, os.path.join(HERE, "decode_floor.cpp"), "-lmpg123"],
                           check=True)
        else:
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libavformat", "libavcodec", "libavutil"],
                                   capture_output=True, text=True, check=True).stdout.split()
            subprocess.run(["g++", "-O2", "-o", floor_bin, os.path.join(HERE, "ffmpeg_floor.cpp")] + flags,
                           check=True)
        floors = []
        for _ in range(5):
            out = subprocess.run([floor_bin, mp3], capture_output=True, text=True, check=True).stdout.split()
            floors.append(float(out[0]) / (float(out[1]) / 60.0))
        floor = statistics.median(floors)

        setup_dirs(root, mp3)
        c = Cadenza(a.bin, env_for(root, "dummy"))
        reply = c.call("scan_library")
        assert "ok" in reply, reply

        to_playing = []
        for _ in range(a.repeats):
            c.call("player_pause")
            t0 = time.monotonic()
            c.send("player_play_tracks", play_args())
            t1, _ = c.wait(state_is("playing"))
            to_playing.append((t1 - t0) * 1000)
            time.sleep(0.05)

        seeks = []
        for i in range(a.repeats):
            t0 = time.monotonic()
            c.send("player_seek", {"positionSecs": 10.0 + 7.0 * i})
            t1, _ = c.wait(lambda m: m.get("event") == "player://state-changed")
            seeks.append((t1 - t0) * 1000)
            time.sleep(0.05)

        c.call("player_play_tracks", play_args())
        c.wait(state_is("playing"))
        time.sleep(2.0)
        # Five equal windows, median rate: this machine's own noise moves single
        # figures by a fifth either way, the floor's included.
        rates = []
        for _ in range(5):
            cpu0, w0 = c.cpu_seconds(), time.monotonic()
            time.sleep(a.seconds / 5)
            cpu1, w1 = c.cpu_seconds(), time.monotonic()
            rates.append((cpu1 - cpu0) / ((w1 - w0) / 60.0))
        playback = statistics.median(rates)
        rss = c.peak_rss_mib()
        c.close()

        # First non-silent sample: the disk driver at real-time pace, file polled.
        raw = os.path.join(root, "out.raw")
        d = Cadenza(a.bin, env_for(root, "disk", {"SDL_DISKAUDIOFILE": raw}))
        d.call("scan_library")
        first_sound = []
        for _ in range(max(5, a.repeats // 3)):
            d.call("player_pause")
            time.sleep(0.3)
            start = os.path.getsize(raw)
            start -= start % 8
            t0 = time.monotonic()
            d.send("player_play_tracks", play_args())
            found = None
            with open(raw, "rb") as f:
                f.seek(start)
                pending = b""
                while found is None and time.monotonic() - t0 < 5:
                    pending += f.read()
                    usable = len(pending) - len(pending) % 4
                    for (x,) in struct.iter_unpack("<f", pending[:usable]):
                        if x != 0.0:
                            found = time.monotonic()
                            break
                    pending = pending[usable:]
                    time.sleep(0.0005)
            if found:
                first_sound.append((found - t0) * 1000)
        d.close()

        med = statistics.median
        floor_name = "libmpg123" if a.format == "mp3" else "FFmpeg"
        print(f"decode floor ({floor_name} alone): {floor:.3f} CPU s per minute of audio (median of 5 runs)")
        print(f"playback {a.format} {rate / 1000:g} kHz -> 48 kHz: {playback:.3f} CPU s per minute, median of 5 windows "
              f"(ratio {playback / floor:.2f}x of the floor; goal <= 3x)")
        print(f"player_play_tracks -> playing:  median {med(to_playing):.2f} ms, max {max(to_playing):.2f} ms "
              f"(goal < 15 ms median)")
        print(f"player_seek -> state event:     median {med(seeks):.2f} ms, max {max(seeks):.2f} ms")
        if first_sound:
            print(f"command -> first sound at out:  median {med(first_sound):.1f} ms "
                  f"(disk driver, {len(first_sound)} runs)")
        print(f"peak resident memory:           {rss:.1f} MiB")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
