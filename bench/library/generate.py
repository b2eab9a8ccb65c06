"""Generates a synthetic music library for the scan benchmark.

Usage: /usr/bin/python3 generate.py FOLDER [COUNT]

COUNT (20000 by default) MP3 files laid out as artist/album/NN title.mp3, ten tracks
an album, each with an ID3v2.3 tag (title, artist, album, genre, year, track
number); every fifth file carries the album's front cover (a 24-40 kB picture, the
same bytes for the tracks of one album). The audio is a two-second tone made once
by sox and lame (one at 44.1 kHz, one at 48 kHz). The tag is written directly, which
is much faster than a tag library for twenty thousand files; the layout is standard
ID3v2.3 as any reader expects. Running it again over an existing folder does nothing.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

GENRES = ["Rock", "Jazz", "Classica", "Pop", "Elettronica", "Folk", "Blues", "Hip-Hop"]
WORDS = ["notte", "luce", "mare", "vento", "città", "Amore", "strada", "Cuore", "tempo", "sole",
         "Élan", "ombra", "fuoco", "sogno", "via", "Ζωή", "cielo", "fiume", "Über", "rosa"]


def tone(rate, seconds=2):
    fd, path = tempfile.mkstemp(suffix=".mp3")
    os.close(fd)
    sox = subprocess.Popen(["sox", "-V1", "-R", "-D", "-n", "-r", str(rate), "-c", "2", "-b", "16", "-t", "wav", "-",
                            "synth", str(seconds), "sine", "440"], stdout=subprocess.PIPE)
    subprocess.run(["lame", "--quiet", "--cbr", "-b", "128", "-", path], stdin=sox.stdout, check=True)
    sox.wait()
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def text_frame(fid, text):
    body = b"\x01" + "\ufeff".encode("utf-16-le") + text.encode("utf-16-le") if not text.isascii() \
        else b"\x00" + text.encode("latin-1")
    return fid.encode() + struct.pack(">I", len(body)) + b"\0\0" + body


def apic_frame(data):
    body = b"\x00" + b"image/jpeg\x00" + b"\x03" + b"\x00" + data
    return b"APIC" + struct.pack(">I", len(body)) + b"\0\0" + body


def tag(frames):
    body = b"".join(frames)
    return b"ID3\x03\x00\x00" + syncsafe(len(body)) + body


def main():
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    marker = os.path.join(root, ".generated-%d" % count)
    if os.path.exists(marker):
        return
    audio = {44100: tone(44100), 48000: tone(48000)}
    rnd = random.Random(20)
    for i in range(count):
        artist_no, album_no, track_no = i // 100, (i // 10) % 10, i % 10 + 1
        artist = "Artista %03d %s" % (artist_no, WORDS[artist_no % len(WORDS)])
        album = "Album %d %s" % (album_no, WORDS[(artist_no + album_no) % len(WORDS)])
        title = "%s %s %d" % (rnd.choice(WORDS).capitalize() if rnd.random() < 0.5 else rnd.choice(WORDS),
                              rnd.choice(WORDS), i)
        frames = [text_frame("TIT2", title), text_frame("TPE1", artist), text_frame("TALB", album),
                  text_frame("TCON", GENRES[artist_no % len(GENRES)]), text_frame("TYER", str(1960 + i % 60)),
                  text_frame("TRCK", str(track_no))]
        if i % 5 == 0:
            cover = random.Random(i // 10).randbytes(24000 + (i // 10) % 16 * 1000)
            frames.append(apic_frame(cover))
        folder = os.path.join(root, artist, album)
        os.makedirs(folder, exist_ok=True)
        name = "%02d %s.mp3" % (track_no, title.replace("/", "-"))
        with open(os.path.join(folder, name), "wb") as f:
            f.write(tag(frames) + audio[48000 if i % 7 == 0 else 44100])
    open(marker, "w").close()


if __name__ == "__main__":
    main()
