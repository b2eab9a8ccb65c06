"""Measures whole-process library scans side by side on one folder.

Called by bench/library/run.sh, which builds the programs and the folder. Every
figure is the median wall time of --reps runs of a whole process (start to exit)
and the largest peak resident set size of those runs.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import time


def run_process(argv, env=None, stdin_text=None):
    """Wall seconds, peak RSS in MiB and standard output of one process.

    The program runs under GNU time: a child's peak resident size counts the memory
    of whatever process it was spawned from, and time's is small, this
    interpreter's is not."""
    rss_file = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"cadenza-bench-rss-{os.getpid()}")
    argv = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + list(argv)
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    null = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, in_r, 0), (os.POSIX_SPAWN_DUP2, out_w, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
    binary = shutil.which(argv[0]) or argv[0]
    start = time.perf_counter()
    pid = os.posix_spawn(binary, argv, env if env is not None else os.environ, file_actions=actions)
    for fd in (in_r, out_w, null):
        os.close(fd)
    with os.fdopen(in_w, "wb") as w:
        if stdin_text:
            w.write(stdin_text.encode())
    with os.fdopen(out_r, "rb") as r:
        out = r.read()
    _, status = os.waitpid(pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"{argv[5]} failed with status {code}")
    with open(rss_file) as f:
        rss_kib = int(f.read().split()[-1])
    return wall, rss_kib / 1024, out


def drop_page_cache(folder):
    """Drops the cached pages of every file below `folder` (no root-wide drop)."""
    for dirpath, _, files in os.walk(folder):
        for name in files:
            try:
                fd = os.open(os.path.join(dirpath, name), os.O_RDONLY)
            except OSError:
                continue
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)


AUDIO = (".mp3", ".flac", ".m4a", ".ogg", ".opus")


def one_audio_file(folder):
    for dirpath, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith(AUDIO):
                return os.path.join(dirpath, name)
    raise SystemExit("no audio file in " + folder)


class Cadenza:
    def __init__(self, binary, folder, work):
        self.binary, self.folder = binary, folder
        self.data = os.path.join(work, "cadenza-data")
        self.app_dir = os.path.join(self.data, "com.cadenza.app")
        shutil.rmtree(self.data, ignore_errors=True)
        os.makedirs(self.app_dir)
        with open(os.path.join(self.app_dir, "settings.json"), "w") as f:
            json.dump({"music_folder": folder}, f)
        self.env = dict(os.environ, XDG_DATA_HOME=self.data, XDG_CACHE_HOME=os.path.join(work, "cadenza-cache"),
                        SDL_AUDIODRIVER="dummy")
        self.cache_file = os.path.join(self.app_dir, "scan_cache.json")

    def forget(self):
        for name in ("scan_cache.json", "covers"):
            path = os.path.join(self.app_dir, name)
            shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else (
                os.path.exists(path) and os.unlink(path))

    def scan(self, expect):
        wall, rss, out = run_process([self.binary, "--headless"], self.env,
                                     '{"id":1,"cmd":"scan_library"}\n')
        reply = json.loads(out.decode().splitlines()[-1])
        if "ok" not in reply or len(reply["ok"]) != expect:
            raise SystemExit("scan_library answered: " + out.decode()[:300])
        return wall, rss


class Mpd:
    def __init__(self, folder, work):
        self.dir = os.path.join(work, "mpd")
        self.folder = folder
        self.socket = os.path.join(self.dir, "socket")
        self.conf = os.path.join(self.dir, "mpd.conf")
        self.proc = None

    def _write_conf(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        with open(self.conf, "w") as f:
            f.write(f'music_directory "{self.folder}"\ndb_file "{self.dir}/db"\nlog_file "{self.dir}/log"\n'
                    f'bind_to_address "{self.socket}"\nauto_update "no"\nzeroconf_enabled "no"\n'
                    'audio_output {\n  type "null"\n  name "null"\n}\n')

    def mpc(self, *args):
        return subprocess.run(["mpc", "--host", self.socket, *args], check=True, capture_output=True,
                              text=True).stdout

    def first_scan(self, expect):
        """Starts mpd on a fresh database, which it builds at once; wall time until done."""
        self.stop()
        self._write_conf()
        start = time.perf_counter()
        self.proc = subprocess.Popen(["mpd", "--no-daemon", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        while True:
            time.sleep(0.01)
            if not os.path.exists(self.socket):
                continue
            try:
                stats = self.mpc("stats")
                status = self.mpc("status")
            except subprocess.CalledProcessError:
                continue
            songs = int(stats.split("Songs:")[1].split()[0])
            if songs == expect and "Updating DB" not in status:
                break
        return time.perf_counter() - start, self.peak_rss()

    def start_and_update(self):
        """Starts mpd on the database it already has, runs an update and waits for it:
        the whole-process form of a rescan, as cadenza's rows are."""
        self.stop()
        start = time.perf_counter()
        self.proc = subprocess.Popen(["mpd", "--no-daemon", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        while True:
            if os.path.exists(self.socket):
                try:
                    self.mpc("update", "--wait")
                    break
                except subprocess.CalledProcessError:
                    pass
            time.sleep(0.005)
        return time.perf_counter() - start, self.peak_rss()

    def update(self):
        start = time.perf_counter()
        self.mpc("update", "--wait")
        return time.perf_counter() - start, self.peak_rss()

    def peak_rss(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()
            self.proc = None


def median_of(samples):
    return statistics.median(s[0] for s in samples), max(s[1] for s in samples)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cadenza", required=True)
    ap.add_argument("--floor-walk", required=True)
    ap.add_argument("--floor-taglib", required=True)
    ap.add_argument("--folder", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--no-mpd", action="store_true")
    a = ap.parse_args()

    count = sum(1 for _, _, files in os.walk(a.folder) for n in files if n.endswith(AUDIO))
    touched = one_audio_file(a.folder)
    results = {}

    def record(name, samples):
        results[name] = median_of(samples)
        wall, rss = results[name]
        print(f"  {name:38s} {wall * 1000:9.1f} ms {rss:8.1f} MiB", flush=True)

    print(f"{count} audio files in {a.folder}, {os.cpu_count()} cores, median of {a.reps} runs")
    cz = Cadenza(a.cadenza, a.folder, a.work)

    def cadenza_first(cold):
        cz.forget()
        if cold:
            drop_page_cache(a.folder)
        return cz.scan(count)

    record("cadenza first scan, cold", [cadenza_first(True) for _ in range(a.reps)])
    record("cadenza first scan, warm", [cadenza_first(False) for _ in range(a.reps)])
    record("cadenza rescan, unchanged", [cz.scan(count) for _ in range(a.reps)])

    def cadenza_touch(i):
        os.utime(touched, (time.time() + 10 + i, time.time() + 10 + i))
        return cz.scan(count)

    record("cadenza rescan, one file touched", [cadenza_touch(i) for i in range(a.reps)])

    floor_a = [a.floor_walk, a.folder, cz.cache_file]
    record("floor (a) walk + stat + read cache", [run_process(floor_a)[:2] for _ in range(a.reps)])

    def taglib(cold):
        if cold:
            drop_page_cache(a.folder)
        return run_process([a.floor_taglib, a.folder])[:2]

    record("floor (b) TagLib, one thread, cold", [taglib(True) for _ in range(a.reps)])
    record("floor (b) TagLib, one thread, warm", [taglib(False) for _ in range(a.reps)])

    if not a.no_mpd:
        mpd = Mpd(a.folder, a.work)
        try:
            def mpd_first(cold):
                if cold:
                    drop_page_cache(a.folder)
                return mpd.first_scan(count)

            record("mpd first scan, cold", [mpd_first(True) for _ in range(a.reps)])
            record("mpd first scan, warm", [mpd_first(False) for _ in range(a.reps)])
            record("mpd rescan, unchanged", [mpd.update() for _ in range(a.reps)])

            def mpd_touch(i):
                os.utime(touched, (time.time() + 100 + i, time.time() + 100 + i))
                return mpd.update()

            record("mpd rescan, one file touched", [mpd_touch(i) for i in range(a.reps)])
            record("mpd rescan, unchanged, whole process", [mpd.start_and_update() for _ in range(a.reps)])

            def mpd_touch_whole(i):
                os.utime(touched, (time.time() + 200 + i, time.time() + 200 + i))
                return mpd.start_and_update()

            record("mpd rescan, one touched, whole process", [mpd_touch_whole(i) for i in range(a.reps)])
        finally:
            mpd.stop()

    r = {k: v[0] for k, v in results.items()}
    print("ratios (goal in brackets):")
    print(f"  rescan unchanged / floor (a)             {r['cadenza rescan, unchanged'] / r['floor (a) walk + stat + read cache']:6.2f}  [<= 2]")
    print(f"  floor (b) / first scan, warm             {r['floor (b) TagLib, one thread, warm'] / r['cadenza first scan, warm']:6.2f}  [>= 1.6]")
    print(f"  floor (b) / first scan, cold             {r['floor (b) TagLib, one thread, cold'] / r['cadenza first scan, cold']:6.2f}  [>= 1.6]")
    if not a.no_mpd:
        print(f"  mpd / cadenza, first scan warm           {r['mpd first scan, warm'] / r['cadenza first scan, warm']:6.2f}  [>= 5]")
        print(f"  mpd / cadenza, first scan cold           {r['mpd first scan, cold'] / r['cadenza first scan, cold']:6.2f}  [>= 5]")
        print(f"  mpd / cadenza, rescan unchanged          {r['mpd rescan, unchanged'] / r['cadenza rescan, unchanged']:6.2f}  [>= 5]")
        print(f"  mpd / cadenza, rescan one touched        {r['mpd rescan, one file touched'] / r['cadenza rescan, one file touched']:6.2f}  [>= 5]")
        print(f"  mpd / cadenza, rescan unchanged, whole   {r['mpd rescan, unchanged, whole process'] / r['cadenza rescan, unchanged']:6.2f}  [>= 5]")
        print(f"  mpd / cadenza, rescan touched, whole     {r['mpd rescan, one touched, whole process'] / r['cadenza rescan, one file touched']:6.2f}  [>= 5]")


if __name__ == "__main__":
    main()
