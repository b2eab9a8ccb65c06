"""Writes audio test files of every format the library reads, described by a JSON
list on standard input.

Each item: {"path", "format" ("mp3", "flac", "oggflac", "vorbis", "opus", "aac",
"alac", "wav", "aiff", "wavpack"), "rate" (44100), "seconds" (1), "channels" (2),
"tracks" (1; 2 gives an MP4 with two audio tracks), "tags": {"title", "artist",
"album", "genre", "year", any other key written as the format's own free text
field}, "pictures": [{"mime", "size", "seed"}], "info": {"title", "artist", ...}
(WAV only: a RIFF INFO list instead of an ID3 chunk), "truncate": bytes to keep}.

Audio comes from sox (deterministic with -R -D) and the format's own encoder
(lame, flac, oggenc, opusenc, ffmpeg), made once per format and stream shape and
copied; tags are written with mutagen in each format's own way. Run with Debian's
/usr/bin/python3.
"""
import base64
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

from mutagen.apev2 import APEv2, APEValue, BINARY
from mutagen.flac import FLAC, Picture
from mutagen.id3 import APIC, ID3, TALB, TCON, TDRC, TIT2, TPE1, TXXX
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
from mutagen.oggflac import OggFLAC
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis
from mutagen.aiff import AIFF
from mutagen.wave import WAVE

BASE = os.path.join(tempfile.gettempdir(), "cadenza-test-audio-base")
SUFFIX = {"mp3": "mp3", "flac": "flac", "oggflac": "oga", "vorbis": "ogg", "opus": "opus", "aac": "m4a",
          "alac": "m4a", "wav": "wav", "aiff": "aiff", "wavpack": "wv"}
QUIET_FFMPEG = ["ffmpeg", "-v", "error", "-y"]
CLEAN_OUTPUT = ["-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact"]


def run(args):
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL)


def encode(fmt, wav, out, tracks):
    if fmt == "mp3":
        run(["lame", "--quiet", "--cbr", "-b", "128", wav, out])
    elif fmt == "flac":
        run(["flac", "--silent", "-f", "-o", out, wav])
    elif fmt == "oggflac":
        run(["flac", "--silent", "--ogg", "--serial-number=1", "-f", "-o", out, wav])
    elif fmt == "vorbis":
        run(["oggenc", "-Q", "-s", "1", "-o", out, wav])
    elif fmt == "opus":
        run(["opusenc", "--quiet", "--serial", "1", wav, out])
    elif fmt in ("aac", "alac"):
        inputs = []
        for _ in range(tracks):
            inputs += ["-i", wav]
        maps = []
        for i in range(tracks):
            maps += ["-map", f"{i}:a"]
        codec = ["-c:a", "aac", "-b:a", "96k"] if fmt == "aac" else ["-c:a", "alac"]
        run(QUIET_FFMPEG + inputs + maps + codec + CLEAN_OUTPUT + ["-f", "mp4", out])
    elif fmt == "wav":
        shutil.copyfile(wav, out)
    elif fmt == "aiff":
        run(["sox", "-R", "-D", wav, "-t", "aiff", out])
    elif fmt == "wavpack":
        run(QUIET_FFMPEG + ["-i", wav, "-c:a", "wavpack"] + CLEAN_OUTPUT + ["-f", "wv", out])
    else:
        raise ValueError(fmt)


def base_audio(fmt, rate, seconds, channels, tracks):
    os.makedirs(BASE, exist_ok=True)
    path = os.path.join(BASE, f"tone-{rate}-{seconds}-{channels}-{tracks}.{fmt}")
    if not os.path.exists(path):
        fd, wav = tempfile.mkstemp(dir=BASE, suffix=".wav")
        os.close(fd)
        run(["sox", "-R", "-D", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", wav,
             "synth", str(seconds), "sine", "440"])
        fd, tmp = tempfile.mkstemp(dir=BASE, suffix="." + SUFFIX[fmt])
        os.close(fd)
        encode(fmt, wav, tmp, tracks)
        os.remove(wav)
        os.replace(tmp, path)
    return path


def picture_bytes(pic):
    return random.Random(pic.get("seed", 1)).randbytes(pic.get("size", 1000))


def flac_picture(pic):
    p = Picture()
    p.type = pic.get("type", 3)
    p.mime = pic.get("mime", "image/jpeg")
    p.data = picture_bytes(pic)
    return p


def id3_tags(tags, pictures):
    id3 = ID3()
    frames = {"title": TIT2, "artist": TPE1, "album": TALB, "genre": TCON, "year": TDRC}
    for key, value in tags.items():
        if key in frames:
            id3.add(frames[key](encoding=3, text=[str(value)]))
        else:
            id3.add(TXXX(encoding=3, desc=key, text=[str(value)]))
    for n, pic in enumerate(pictures):
        id3.add(APIC(encoding=3, mime=pic.get("mime", "image/jpeg"), type=pic.get("type", 3), desc=str(n),
                     data=picture_bytes(pic)))
    return id3


def tag(item, path):
    fmt = item["format"]
    tags = item.get("tags", {})
    pictures = item.get("pictures", [])
    if not tags and not pictures:
        return
    if fmt in ("flac", "oggflac", "vorbis", "opus"):
        f = {"flac": FLAC, "oggflac": OggFLAC, "vorbis": OggVorbis, "opus": OggOpus}[fmt](path)
        if f.tags is None:
            f.add_tags()
        for key, value in tags.items():
            f.tags[key if key != "year" else "date"] = str(value)
        encoded = []
        for pic in pictures:
            if fmt == "flac":
                f.add_picture(flac_picture(pic))
            else:
                encoded.append(base64.b64encode(flac_picture(pic).write()).decode("ascii"))
        if encoded:
            f.tags["metadata_block_picture"] = encoded
        f.save()
    elif fmt in ("aac", "alac"):
        f = MP4(path)
        if f.tags is None:
            f.add_tags()
        atoms = {"title": "\xa9nam", "artist": "\xa9ART", "album": "\xa9alb", "genre": "\xa9gen", "year": "\xa9day"}
        for key, value in tags.items():
            if key in atoms:
                f.tags[atoms[key]] = [str(value)]
            else:
                f.tags["----:com.apple.iTunes:" + key] = [MP4FreeForm(str(value).encode())]
        covers = []
        for pic in pictures:
            kind = MP4Cover.FORMAT_PNG if pic.get("mime") == "image/png" else MP4Cover.FORMAT_JPEG
            covers.append(MP4Cover(picture_bytes(pic), imageformat=kind))
        if covers:
            f.tags["covr"] = covers
        f.save()
    elif fmt in ("wav", "aiff"):
        f = (WAVE if fmt == "wav" else AIFF)(path)
        f.add_tags()
        for frame in id3_tags(tags, pictures).values():
            f.tags.add(frame)
        f.save()
    elif fmt == "mp3":
        id3_tags(tags, pictures).save(path, v1=0)
    elif fmt == "wavpack":
        ape = APEv2()
        for key, value in tags.items():
            ape[key.capitalize() if key in ("title", "artist", "album", "genre", "year") else key] = str(value)
        for pic in pictures:
            name = "cover.png" if pic.get("mime") == "image/png" else "cover.jpg"
            ape[pic.get("key", "Cover Art (Front)")] = APEValue(name.encode() + b"\0" + picture_bytes(pic), BINARY)
        ape.save(path)


def write(item):
    path = item["path"]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fmt = item["format"]
    src = base_audio(fmt, item.get("rate", 44100), item.get("seconds", 1), item.get("channels", 2),
                     item.get("tracks", 1))
    if "info" in item:
        args = []
        for key, value in item["info"].items():
            args += ["-metadata", f"{key}={value}"]
        run(QUIET_FFMPEG + ["-i", src] + args + ["-c", "copy", "-fflags", "+bitexact", "-f", "wav", path])
    else:
        shutil.copyfile(src, path)
    tag(item, path)
    if "truncate" in item:
        os.truncate(path, item["truncate"])


for entry in json.load(sys.stdin):
    write(entry)
