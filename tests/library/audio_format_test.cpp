/*
 * Checks that audio is recognised by its leading bytes and that file names are accepted by their
 * extension. Small builders assemble just enough of an Ogg page, an ID3v2 tag or an MPEG frame.
 * The first test writes each sample under a chosen name and compares the detected format, so a
 * case is a pairing of name and content. The second test passes bare names with no files behind
 * them.
 */
#include "library/audio_format.hpp"

#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace cadenza {
namespace {

namespace fs = std::filesystem;

// A first Ogg page whose one packet starts with `packet`.
std::string ogg_page(const std::string& packet) {
    std::string page = "OggS";
    page += std::string(22, '\0'); // version, flags, granule, serial, sequence, CRC
    page += '\x01';                // one segment
    // The single length byte limits the packet to 254 bytes, since 255 would mean that it
    // continues in another segment. The packet starts at offset 4 + 22 + 1 + 1 = 28.
    page += static_cast<char>(packet.size());
    return page + packet;
}

// An ID3v2.4 tag with `body` bytes of padding (the size as four 7-bit digits).
std::string id3v2(std::size_t body) {
    // The zero bytes are appended one by one because a zero inside the literal would end the
    // string there.
    std::string tag = "ID3\x04";
    tag += '\0';
    tag += '\0';
    // A body of 300 is 2 * 128 + 44 and gives the bytes 00 00 02 2C.
    for (int shift : {21, 14, 7, 0})
        tag += static_cast<char>((body >> shift) & 0x7F);
    return tag + std::string(body, '\0');
}

// A literal with its zero bytes kept.
template <std::size_t N> std::string bin(const char (&s)[N]) {
    // N counts the closing zero too: "OggS\0\0" has N = 7 and yields 6 bytes.
    return std::string(s, N - 1);
}

const std::string kMpegFrame = std::string("\xFF\xFB\x90\x64", 4) + std::string(60, '\0');

TEST(AudioFormat, TheContentDecidesAndAnMp3NameKeepsItsDecoder) {
    struct Case {
        const char* name;
        std::string bytes;
        AudioFormat want;
    };
    // Some literals are split after a hex escape because a following F or A would be read as one
    // more hex digit.
    const Case cases[] = {
        {"a.flac", "fLaC" + std::string(40, '\0'), AudioFormat::Flac},
        {"flac-named.mp3", "fLaC" + std::string(40, '\0'), AudioFormat::Flac},
        {"v.ogg", ogg_page("\x01vorbis" + std::string(20, '\0')), AudioFormat::OggVorbis},
        {"opus-in.ogg", ogg_page("OpusHead" + std::string(11, '\0')), AudioFormat::OggOpus},
        {"f.oga",
         ogg_page("\x7F"
                  "FLAC" +
                  std::string(20, '\0')),
         AudioFormat::OggFlac},
        {"other.ogg", ogg_page("\x80theora" + std::string(20, '\0')), AudioFormat::Unknown},
        {"cut.ogg", bin("OggS\0\0"), AudioFormat::Unknown},
        {"w.wav", bin("RIFF\x10\0\0\0WAVEfmt "), AudioFormat::Wav},
        {"a.aiff",
         bin("FORM\0\0\0\x10"
             "AIFFCOMM"),
         AudioFormat::Aiff},
        {"c.aif",
         bin("FORM\0\0\0\x10"
             "AIFCFVER"),
         AudioFormat::Aiff},
        {"m.m4a", std::string("\0\0\0\x20", 4) + "ftypM4A " + std::string(20, '\0'), AudioFormat::Mp4},
        {"p.wv", "wvpk" + std::string(28, '\0'), AudioFormat::WavPack},
        {"m.ape", "MAC " + std::string(28, '\0'), AudioFormat::Ape},
        {"plain.mp3", kMpegFrame, AudioFormat::Mp3},
        {"tagged.mp3", id3v2(300) + kMpegFrame, AudioFormat::Mp3},
        {"mp3-named.flac", kMpegFrame, AudioFormat::Mp3},
        {"tagged-flac.flac", id3v2(100) + "fLaC" + std::string(40, '\0'), AudioFormat::Flac},
        // What the MP3 decoder took before stays its own, whatever its start.
        {"junk.mp3", std::string(100, 'x'), AudioFormat::Mp3},
        {"empty.mp3", "", AudioFormat::Mp3},
        {"tag-longer-than-file.mp3", id3v2(1000).substr(0, 20), AudioFormat::Mp3},
        // Any other name needs audio inside.
        {"junk.flac", std::string(100, 'x'), AudioFormat::Unknown},
        {"empty.wav", "", AudioFormat::Unknown},
        {"text.m4a", "not audio at all, just words", AudioFormat::Unknown},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before detection opens it.
        std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
        EXPECT_EQ(detect_audio_format(dir / c.name), c.want);
    }
    // An absent file is Unknown even with an .mp3 name, unlike the empty but existing empty.mp3
    // above.
    EXPECT_EQ(detect_audio_format(dir / "missing.flac"), AudioFormat::Unknown);
    EXPECT_EQ(detect_audio_format(dir / "missing.mp3"), AudioFormat::Unknown);
}

TEST(AudioFormat, ExtensionsTheScanTakes) {
    for (const char* yes :
         {"a.mp3", "b.MP3", "c.Mp3", "d.flac", "e.FLAC", "f.ogg", "g.oga", "h.opus", "i.m4a", "j.M4B",
          "k.mp4", "l.wav", "m.aif", "n.AIFF", "o.wv", "p.ape", "x.y.flac"})
        EXPECT_TRUE(has_audio_extension(yes)) << yes;
    // A bare ".mp3" has no stem and is refused, and only the last extension counts, so
    // "a.flac.part" fails while "x.y.flac" passes.
    for (const char* no : {"", "mp3", ".mp3", ".flac", "a.", "a.mp", "a.mp33", "a.flacc", "a.txt", "a.jpg",
                           "a.m4v", "a.flac.part", "a.aiffx"})
        EXPECT_FALSE(has_audio_extension(no)) << no;
}

} // namespace
} // namespace cadenza
