"""Writes MP3 test files described by a JSON list on standard input.

Each item: {"path", "rate" (44100), "seconds" (1), "id3v2": {title, artist, album,
genre, year} or absent, "pictures": [{"mime", "size", "seed", "type"} or {"mime", "file"}], "id3v1":
{title, artist, album, year} or absent, "ape": {title, artist, "pictures": [{"name",
"size", "seed"}]} or absent, "junk": byte count of noise instead of audio}.
Audio comes from sox (deterministic with -R -D) and lame, made once per rate and
length and copied; tags are written with mutagen. Run with Debian's /usr/bin/python3.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

from mutagen.apev2 import APEv2, APEValue, BINARY
from mutagen.id3 import APIC, ID3, TALB, TCON, TDRC, TIT2, TPE1

BASE = os.path.join(tempfile.gettempdir(), "cadenza-test-mp3-base")


def base_audio(rate, seconds):
    os.makedirs(BASE, exist_ok=True)
    path = os.path.join(BASE, f"tone-{rate}-{seconds}.mp3")
    if not os.path.exists(path):
        fd, tmp = tempfile.mkstemp(dir=BASE, suffix=".part")
        os.close(fd)
        sox = subprocess.Popen(
            ["sox", "-R", "-D", "-n", "-r", str(rate), "-c", "2", "-b", "16", "-t", "wav", "-",
             "synth", str(seconds), "sine", "440"], stdout=subprocess.PIPE)
        subprocess.run(["lame", "--quiet", "--cbr", "-b", "128", "-", tmp], stdin=sox.stdout, check=True)
        sox.wait()
        os.replace(tmp, path)
    return path


def id3v1_block(fields):
    def fixed(text, n):
        return text.encode("latin-1")[:n].ljust(n, b"\0")
    return (b"TAG" + fixed(fields.get("title", ""), 30) + fixed(fields.get("artist", ""), 30)
            + fixed(fields.get("album", ""), 30) + fixed(str(fields.get("year", "")), 4)
            + fixed("", 30) + bytes([255]))


def write(item):
    path = item["path"]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if "junk" in item:
        with open(path, "wb") as f:
            f.write(random.Random(7).randbytes(item["junk"]))
    else:
        shutil.copyfile(base_audio(item.get("rate", 44100), item.get("seconds", 1)), path)
    v2 = item.get("id3v2")
    pictures = item.get("pictures", [])
    if v2 is not None or pictures:
        tags = ID3()
        v2 = v2 or {}
        for key, frame in (("title", TIT2), ("artist", TPE1), ("album", TALB), ("genre", TCON), ("year", TDRC)):
            if key in v2:
                tags.add(frame(encoding=3, text=[str(v2[key])]))
        for n, pic in enumerate(pictures):
            if "file" in pic:
                with open(pic["file"], "rb") as f:
                    data = f.read()
            else:
                data = random.Random(pic.get("seed", 1)).randbytes(pic.get("size", 1000))
            tags.add(APIC(encoding=3, mime=pic.get("mime", "image/jpeg"), type=pic.get("type", 3),
                          desc=str(n), data=data))
        tags.save(path, v1=0)
    if "ape" in item:
        ape = APEv2()
        for key in ("title", "artist"):
            if key in item["ape"]:
                ape[key.capitalize()] = item["ape"][key]
        for pic in item["ape"].get("pictures", []):
            data = random.Random(pic.get("seed", 1)).randbytes(pic.get("size", 1000))
            ape[pic.get("key", "Cover Art (Front)")] = APEValue(pic["name"].encode() + b"\0" + data, BINARY)
        ape.save(path)
    if "id3v1" in item:
        with open(path, "ab") as f:
            f.write(id3v1_block(item["id3v1"]))


for entry in json.load(sys.stdin):
    write(entry)
