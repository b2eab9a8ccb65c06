// Tags, covers, stream facts, ReplayGain values and information records of every
// format the library reads, on files made by the formats' own encoders and tagged
// by mutagen.

#include "library/audio_info.hpp"
#include "library/metadata.hpp"
#include "library/replay_gain.hpp"

#include "support/tagged_audio.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace cadenza {
namespace {

namespace fs = std::filesystem;

class Formats : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path covers = dir / "data" / "covers";

    // One fixture item: `name` below the test folder in `format`, further keys as
    // JSON text.
    std::string item(const std::string& name, const std::string& format, const std::string& rest = "") {
        return R"({"path":")" + (dir / name).string() + R"(","format":")" + format + "\"" +
               (rest.empty() ? "" : "," + rest) + "}";
    }
    void make(const std::vector<std::string>& items) {
        std::string list = "[";
        for (const auto& i : items)
            list += (list.size() > 1 ? "," : "") + i;
        test::make_audio_files(list + "]");
    }
    TrackDto read(const std::string& name) { return extract(dir / name, name, covers); }
};

// Every field of each format's own tag, the first picture under its content's name,
// and the stream's length and rate.
TEST_F(Formats, TagsCoversAndStreamOfEachFormat) {
    struct Case {
        const char* name;
        const char* format;
        uint32_t rate;
        const char* cover_ext; // of the first picture's declared type
    };
    const Case cases[] = {
        {"a.flac", "flac", 48000, ".png"},  {"b.ogg", "vorbis", 44100, ".jpg"},
        {"c.opus", "opus", 48000, ".png"},  {"d.oga", "oggflac", 22050, ".jpg"},
        {"e.m4a", "aac", 44100, ".png"},    {"f.m4a", "alac", 48000, ".jpg"},
        {"g.wav", "wav", 44100, ".png"},    {"h.aiff", "aiff", 48000, ".jpg"},
        {"i.wv", "wavpack", 44100, ".png"}, {"j.mp3", "mp3", 44100, ".jpg"},
    };
    std::vector<std::string> items;
    for (const auto& c : cases) {
        const bool png = std::string(c.cover_ext) == ".png";
        items.push_back(item(
            c.name, c.format,
            R"("rate":)" + std::to_string(c.rate) + R"(,"seconds":2,"tags":{"title":"Città )" + c.format +
                R"(","artist":"Anna","album":"Lp","genre":"Jazz","year":1987},)"
                R"("pictures":[{"mime":")" +
                (png ? "image/png" : "image/jpeg") +
                R"x(","seed":2},{"seed":3,"size":2000,"type":4,"key":"Cover Art (Back)"}])x"));
    }
    make(items);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = read(c.name);
        EXPECT_EQ(t.title, std::string("Città ") + c.format);
        EXPECT_EQ(t.artist, "Anna");
        EXPECT_EQ(t.album, "Lp");
        EXPECT_EQ(t.genre, "Jazz");
        EXPECT_EQ(t.year, 1987u);
        // Opus decodes at 48 kHz whatever rate went in.
        EXPECT_EQ(t.sample_rate, std::string(c.format) == "opus" ? 48000u : c.rate);
        EXPECT_NEAR(t.duration_secs, 2.0, 0.1);
        ASSERT_TRUE(t.cover);
        EXPECT_EQ(fs::path(*t.cover).parent_path(), covers);
        EXPECT_EQ(fs::path(*t.cover).extension(), c.cover_ext);
        // The first picture (the front cover of an APE tag), not the second one.
        EXPECT_EQ(fs::file_size(*t.cover), 1000u);
    }
}

// The rules for missing fields are those of MP3: no tag, or empty fields, give the
// file name as the title, empty texts, no year and no cover; what cannot be read as
// audio at all keeps the defaults.
TEST_F(Formats, MissingFieldsAndDamagedFilesFallBack) {
    std::vector<std::string> items;
    for (const char* format : {"flac", "vorbis", "opus", "aac", "wav", "aiff", "wavpack"})
        items.push_back(item(std::string("bare-") + format + ".x", format));
    items.push_back(item("empty-title.flac", "flac", R"("tags":{"title":"","album":"Lp"})"));
    items.push_back(item("cut.flac", "flac", R"("tags":{"title":"T"},"truncate":100)"));
    make(items);
    test::write_file(dir / "zero.flac", "");
    test::write_file(dir / "text.flac", "solo testo, niente audio\n");

    for (const char* format : {"flac", "vorbis", "opus", "aac", "wav", "aiff", "wavpack"}) {
        const std::string name = std::string("bare-") + format + ".x";
        SCOPED_TRACE(name);
        auto t = read(name);
        EXPECT_EQ(t.title, std::string("bare-") + format);
        EXPECT_EQ(t.artist, "");
        EXPECT_EQ(t.album, "");
        EXPECT_EQ(t.genre, "");
        EXPECT_EQ(t.year, std::nullopt);
        EXPECT_EQ(t.cover, std::nullopt);
        EXPECT_NEAR(t.duration_secs, 1.0, 0.1);
    }
    auto e = read("empty-title.flac");
    EXPECT_EQ(e.title, "empty-title");
    EXPECT_EQ(e.album, "Lp");

    for (const char* name : {"cut.flac", "zero.flac", "text.flac"}) {
        SCOPED_TRACE(name);
        auto t = read(name);
        EXPECT_EQ(t.title, fs::path(name).stem().string());
        EXPECT_EQ(t.artist, "");
        EXPECT_EQ(t.duration_secs, 0.0);
        EXPECT_EQ(t.sample_rate, kDefaultSampleRate);
        EXPECT_EQ(t.cover, std::nullopt);
    }
    EXPECT_FALSE(fs::exists(covers));
}

// The content chooses the reader, not the name; a WAV's ID3 chunk wins over its
// RIFF INFO list, which is read when it stands alone; an MP4 with two audio tracks
// answers its first.
TEST_F(Formats, ContentChoosesTheReader) {
    make({item("opus-inside.ogg", "opus", R"("tags":{"title":"Opus"})"),
          item("flac-inside.mp3", "flac", R"("rate":96000,"tags":{"title":"Flac"})"),
          item("vorbis-inside.flac", "vorbis", R"("tags":{"title":"Vorbis"})"),
          item("info.wav", "wav", R"("info":{"title":"Dalle INFO","artist":"Riff"})"),
          item("id3.wav", "wav", R"("tags":{"title":"Da ID3"})"),
          item("two.m4a", "aac", R"("tracks":2,"seconds":3,"tags":{"title":"Due tracce"})")});
    struct Case {
        const char* name;
        const char* title;
        uint32_t rate;
        double seconds;
    };
    const Case cases[] = {
        {"opus-inside.ogg", "Opus", 48000, 1},
        {"flac-inside.mp3", "Flac", 96000, 1},
        {"vorbis-inside.flac", "Vorbis", 44100, 1},
        {"info.wav", "Dalle INFO", 44100, 1},
        {"id3.wav", "Da ID3", 44100, 1},
        {"two.m4a", "Due tracce", 44100, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = read(c.name);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.sample_rate, c.rate);
        EXPECT_NEAR(t.duration_secs, c.seconds, 0.1);
    }
    EXPECT_EQ(read("info.wav").artist, "Riff");
    // Both: the ID3 chunk is read and the INFO list is not mixed in.
    make({item("both.wav", "wav", R"("info":{"title":"Info","artist":"Riff"},"tags":{"title":"Id3"})")});
    auto both = read("both.wav");
    EXPECT_EQ(both.title, "Id3");
    EXPECT_EQ(both.artist, "");
}

TEST(ReplayGainText, TolerantParsing) {
    struct Case {
        const char* text;
        std::optional<double> gain;
    };
    const Case gains[] = {
        {"-6.50 dB", -6.5},
        {"+3.2 dB", 3.2},
        {"-6,50 dB", -6.5},
        {"-6.5", -6.5},
        {" 2 DB ", 2.0},
        {"1.5db", 1.5},
        {"0 dB", 0.0},
        {"", std::nullopt},
        {"dB", std::nullopt},
        {"abc", std::nullopt},
        {"-6.5 dBx", std::nullopt},
        {"6.5 LUFS", std::nullopt},
        {"nan", std::nullopt},
        {"1e3", std::nullopt},
        {"-250 dB", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : gains)
        EXPECT_EQ(parse_gain_db(c.text), c.gain) << c.text;

    const Case peaks[] = {{"0.988547", 0.988547}, {"1,02", 1.02},           {" 1 ", 1.0},
                          {"-0.5", std::nullopt}, {"0.9 dB", std::nullopt}, {"x", std::nullopt}};
    for (const auto& c : peaks)
        EXPECT_EQ(parse_peak(c.text), c.gain) << c.text;

    // Q7.8 dB relative to -23 LUFS, moved to ReplayGain's -18 LUFS.
    const Case r128[] = {
        {"-1536", -1.0},         {"0", 5.0},        {"+256", 6.0}, {" 512 ", 7.0}, {"-6.5", std::nullopt},
        {"40000", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : r128)
        EXPECT_EQ(parse_r128_gain(c.text), c.gain) << c.text;
}

// Each format's own place for the values, the Opus header's output gain apart.
TEST_F(Formats, ReplayGainOfEachFormat) {
    const std::string rg =
        R"("replaygain_track_gain":"-6.50 dB","replaygain_track_peak":"0.9","replaygain_album_gain":"-7,25 dB","replaygain_album_peak":"1.0")";
    make({item("a.flac", "flac", "\"tags\":{" + rg + "}"), item("b.ogg", "vorbis", "\"tags\":{" + rg + "}"),
          item("c.m4a", "aac", "\"tags\":{" + rg + "}"), item("d.mp3", "mp3", "\"tags\":{" + rg + "}"),
          item("e.wav", "wav", "\"tags\":{" + rg + "}"), item("f.aiff", "aiff", "\"tags\":{" + rg + "}"),
          item("g.wv", "wavpack", "\"tags\":{" + rg + "}"),
          item("h.opus", "opus", R"("tags":{"R128_TRACK_GAIN":"-1536","R128_ALBUM_GAIN":"256"})"),
          item("i.flac", "flac", R"("tags":{"REPLAYGAIN_TRACK_GAIN":"loud"})"), item("j.m4a", "aac")});
    const ReplayGainTags full{-6.5, 0.9, -7.25, 1.0, std::nullopt};
    for (const char* name : {"a.flac", "b.ogg", "c.m4a", "d.mp3", "e.wav", "f.aiff", "g.wv"})
        EXPECT_EQ(read_replay_gain(dir / name), full) << name;
    EXPECT_EQ(read_replay_gain(dir / "h.opus"), (ReplayGainTags{-1.0, std::nullopt, 6.0, std::nullopt, 0.0}));
    EXPECT_EQ(read_replay_gain(dir / "i.flac"), ReplayGainTags{});
    EXPECT_EQ(read_replay_gain(dir / "j.m4a"), ReplayGainTags{});
    EXPECT_EQ(read_replay_gain(dir / "missing.flac"), ReplayGainTags{});

    // The output gain of the Opus header, a Q7.8 number at bytes 16-17 of OpusHead.
    std::string bytes = test::read_file(dir / "h.opus");
    const auto head = bytes.find("OpusHead");
    ASSERT_NE(head, std::string::npos);
    bytes[head + 16] = static_cast<char>(0x80); // -2.5 dB = -640 = 0xFD80
    bytes[head + 17] = static_cast<char>(0xFD);
    test::write_file(dir / "h.opus", bytes);
    EXPECT_EQ(read_replay_gain(dir / "h.opus").opus_header_gain_db, -2.5);
}

TEST_F(Formats, InformationRecordOfEachFormat) {
    make({item("a.flac", "flac", R"("rate":48000,"channels":1)"), item("b.ogg", "vorbis"),
          item("c.opus", "opus"), item("d.m4a", "aac"), item("e.m4a", "alac"), item("f.wav", "wav"),
          item("g.aiff", "aiff"), item("h.wv", "wavpack"),
          item("i.mp3", "mp3", R"("tags":{"replaygain_track_gain":"-1 dB"})")});
    struct Case {
        const char* name;
        const char* codec;
        uint32_t rate, channels;
        std::optional<uint32_t> bits;
    };
    const Case cases[] = {
        {"a.flac", "flac", 48000, 1, 16}, {"b.ogg", "vorbis", 44100, 2, {}}, {"c.opus", "opus", 48000, 2, {}},
        {"d.m4a", "aac", 44100, 2, {}},   {"e.m4a", "alac", 44100, 2, 16},   {"f.wav", "pcm", 44100, 2, 16},
        {"g.aiff", "pcm", 44100, 2, 16},  {"h.wv", "wavpack", 44100, 2, 16}, {"i.mp3", "mp3", 44100, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = read_audio_info(dir / c.name);
        EXPECT_EQ(info.codec, c.codec);
        EXPECT_EQ(info.sample_rate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.bit_depth, c.bits);
        EXPECT_EQ(info.lossless, c.bits.has_value());
        // A bit rate for the lossy files only.
        EXPECT_EQ(info.bitrate_kbps.has_value(), !c.bits.has_value());
        if (info.bitrate_kbps) {
            EXPECT_GT(*info.bitrate_kbps, 8u);
        }
        EXPECT_NEAR(info.duration_secs, 1.0, 0.1);
    }
    EXPECT_EQ(read_audio_info(dir / "i.mp3").replay_gain.track_gain_db, -1.0);
    test::write_file(dir / "text.flac", "testo");
    EXPECT_EQ(read_audio_info(dir / "text.flac").codec, "");
    EXPECT_EQ(audio_info_json(read_audio_info(dir / "text.flac")),
              R"({"codec":"","container":"","lossless":false,"sampleRate":0,"channels":0,"bitDepth":null,)"
              R"("bitrateKbps":null,"durationSecs":0.0,"replayGain":{"trackGainDb":null,"trackPeak":null,)"
              R"("albumGainDb":null,"albumPeak":null,"opusHeaderGainDb":null}})");
}

} // namespace
} // namespace cadenza
