"""Generates a synthetic music library for the scan benchmark.

Usage: /usr/bin/python3 generate.py FOLDER [COUNT] [--mix]

COUNT (20000 by default) MP3 files laid out as artist/album/NN title.mp3, ten tracks
an album, each with an ID3v2.3 tag (title, artist, album, genre, year, track
number); every fifth file carries the album's front cover (a 24-40 kB picture, the
same bytes for the tracks of one album). The audio is a two-second tone made once
by sox and lame (one at 44.1 kHz, one at 48 kHz). The tag is written directly, which
is much faster than a tag library for twenty thousand files; the layout is standard
ID3v2.3 as any reader expects. Running it again over an existing folder does nothing.

With --mix the library holds the formats people keep, in about these shares: 40 %
MP3, 30 % FLAC, 15 % AAC (.m4a), 10 % Ogg Vorbis and 5 % Opus, each encoded once by
its own encoder (flac, ffmpeg, oggenc, opusenc) and tagged by mutagen in the
format's own way (Vorbis comments and picture blocks, MP4 atoms and covr), with the
same fields and covers as the MP3 files.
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


def encoded_tone(fmt, rate, seconds=2):
    """The same two-second tone in `fmt`, made by the format's own encoder."""
    work = tempfile.mkdtemp()
    wav = os.path.join(work, "t.wav")
    subprocess.run(["sox", "-V1", "-R", "-D", "-n", "-r", str(rate), "-c", "2", "-b", "16", wav,
                    "synth", str(seconds), "sine", "440"], check=True)
    out = os.path.join(work, "t." + fmt)
    if fmt == "flac":
        subprocess.run(["flac", "--silent", "-f", "-o", out, wav], check=True)
    elif fmt == "m4a":
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "aac", "-b:a", "128k", "-map_metadata", "-1",
                        "-f", "mp4", out], check=True)
    elif fmt == "ogg":
        subprocess.run(["oggenc", "-Q", "-o", out, wav], check=True)
    elif fmt == "opus":
        subprocess.run(["opusenc", "--quiet", wav, out], check=True)
    with open(out, "rb") as f:
        data = f.read()
    for name in os.listdir(work):
        os.unlink(os.path.join(work, name))
    os.rmdir(work)
    return data


# Shares of the mixed library, in files out of 20.
MIX = ["mp3"] * 8 + ["flac"] * 6 + ["m4a"] * 3 + ["ogg"] * 2 + ["opus"]


def tag_other(path, fmt, title, artist, album, genre, year, track_no, cover):
    """Tags a file of the mixed library with mutagen, in its format's own way."""
    if fmt == "m4a":
        from mutagen.mp4 import MP4, MP4Cover
        f = MP4(path)
        if f.tags is None:
            f.add_tags()
        f.tags.update({"\xa9nam": [title], "\xa9ART": [artist], "\xa9alb": [album], "\xa9gen": [genre],
                       "\xa9day": [str(year)], "trkn": [(track_no, 0)]})
        if cover:
            f.tags["covr"] = [MP4Cover(cover, imageformat=MP4Cover.FORMAT_JPEG)]
        f.save()
        return
    import base64
    from mutagen.flac import FLAC, Picture
    from mutagen.oggopus import OggOpus
    from mutagen.oggvorbis import OggVorbis
    f = {"flac": FLAC, "ogg": OggVorbis, "opus": OggOpus}[fmt](path)
    if f.tags is None:
        f.add_tags()
    f.tags.update({"title": title, "artist": artist, "album": album, "genre": genre, "date": str(year),
                   "tracknumber": str(track_no)})
    if cover:
        pic = Picture()
        pic.type, pic.mime, pic.data = 3, "image/jpeg", cover
        if fmt == "flac":
            f.add_picture(pic)
        else:
            f.tags["metadata_block_picture"] = [base64.b64encode(pic.write()).decode("ascii")]
    f.save()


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
    args = [a for a in sys.argv[1:] if a != "--mix"]
    mix = "--mix" in sys.argv[1:]
    root = args[0]
    count = int(args[1]) if len(args) > 1 else 20000
    marker = os.path.join(root, (".generated-mix-%d" if mix else ".generated-%d") % count)
    if os.path.exists(marker):
        return
    audio = {44100: tone(44100), 48000: tone(48000)}
    others = {(fmt, rate): encoded_tone(fmt, rate) for fmt in ("flac", "m4a", "ogg", "opus")
              for rate in (44100, 48000)} if mix else {}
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
        cover = None
        if i % 5 == 0:
            cover = random.Random(i // 10).randbytes(24000 + (i // 10) % 16 * 1000)
            frames.append(apic_frame(cover))
        folder = os.path.join(root, artist, album)
        os.makedirs(folder, exist_ok=True)
        rate = 48000 if i % 7 == 0 else 44100
        fmt = MIX[(i * 7) % len(MIX)] if mix else "mp3"
        name = "%02d %s.%s" % (track_no, title.replace("/", "-"), fmt)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(tag(frames) + audio[rate] if fmt == "mp3" else others[(fmt, rate)])
        if fmt != "mp3":
            tag_other(path, fmt, title, artist, album, GENRES[artist_no % len(GENRES)], 1960 + i % 60, track_no,
                      cover)
    open(marker, "w").close()


if __name__ == "__main__":
    main()
