// The decoders of every format on their own: exact lengths, the samples the
// encoders were given, sample-accurate seeks, tracks cut from one tone that join
// without a sample too many or too few, channel folding, and files that are not
// audio or are cut short. Fixtures are made at test time by the formats' own tools.

#include "player/decoder.hpp"
#include "support/player.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace cadenza::test {
namespace {

constexpr Encoding kAll[] = {Encoding::Flac,      Encoding::OggFlac, Encoding::Vorbis,  Encoding::Opus,
                             Encoding::OpusInOgg, Encoding::Aac,     Encoding::Alac,    Encoding::Wav,
                             Encoding::WavFloat,  Encoding::Aiff,    Encoding::WavPack, Encoding::FlacAsMp3};

// Opus always decodes at 48 kHz: the tones are made at that rate so that every
// format is compared with the same synthesised samples.
const ToneSpec kSweep{.secs = 1.5, .synth = "sine 200-3000", .amplitude = 0.5, .rate = 48000};
constexpr std::size_t kSweepFrames = 72000;

std::vector<float> decode_all(Decoder& d) {
    std::vector<float> out, buf(4096 * 2);
    bool changed = false;
    for (;;) {
        std::size_t n = d.read(buf.data(), 4096, changed);
        if (n == 0 && !changed) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n * d.channels()));
    }
    return out;
}

// The offset within ±`window` frames at which `got` best matches `ref` from frame
// `at` (squared error over `len` frames), and that error's root mean square.
std::pair<long, double> best_offset(const std::vector<float>& got, std::size_t got_at,
                                    const std::vector<float>& ref, std::size_t at, std::size_t len,
                                    long window, uint32_t ch = 2) {
    long best = 0;
    double best_err = INFINITY;
    for (long off = -window; off <= window; ++off) {
        double err = 0;
        for (std::size_t i = 0; i < len * ch; ++i) {
            const long r = static_cast<long>(at * ch + i) + off * static_cast<long>(ch);
            if (r < 0 || static_cast<std::size_t>(r) >= ref.size() || got_at * ch + i >= got.size()) {
                err = INFINITY;
                break;
            }
            const double d = got[got_at * ch + i] - ref[static_cast<std::size_t>(r)];
            err += d * d;
        }
        if (err < best_err) best_err = err, best = off;
    }
    return {best, std::sqrt(best_err / static_cast<double>(len * ch))};
}

class DecoderFormats : public ::testing::Test {
  protected:
    TempDir files;
    std::filesystem::path fixture(Encoding e, const ToneSpec& spec = kSweep, const std::string& stem = "t") {
        auto path = files / (stem + "-" + encoding_info(e).name + encoding_info(e).extension);
        make_audio(path, e, spec);
        return path;
    }
};

// Every format opens by its content, states its exact length and decodes to exactly
// that many frames; the lossless ones give back the very samples encoded (24-bit
// and float sources keep their resolution), the lossy ones the tone without a shift.
TEST_F(DecoderFormats, DecodeToTheExactLengthAndContent) {
    for (int bits : {16, 24}) {
        ToneSpec spec = kSweep;
        spec.bits = bits;
        const auto ref = synth_reference(spec);
        ASSERT_EQ(ref.size(), kSweepFrames * 2);
        for (Encoding e : kAll) {
            if (bits == 24 && !encoding_info(e).lossless) continue;
            SCOPED_TRACE(std::string(encoding_info(e).name) + " " + std::to_string(bits) + " bit");
            auto d = open_decoder(fixture(e, spec));
            ASSERT_TRUE(d) << d.error();
            EXPECT_EQ((*d)->rate(), 48000u);
            EXPECT_EQ((*d)->channels(), 2u);
            EXPECT_EQ((*d)->length_frames(), kSweepFrames);
            auto pcm = decode_all(**d);
            EXPECT_EQ(pcm.size(), kSweepFrames * 2);
            if (encoding_info(e).lossless) {
                float worst = 0;
                for (std::size_t i = 0; i < std::min(pcm.size(), ref.size()); ++i)
                    worst = std::max(worst, std::fabs(pcm[i] - ref[i]));
                EXPECT_LT(worst, e == Encoding::WavFloat || bits == 24 ? 1e-7f : 1e-9f);
            } else {
                auto [off, rms] = best_offset(pcm, 4800, ref, 4800, 4800, 96);
                EXPECT_EQ(off, 0) << "the decoded tone is shifted";
                EXPECT_LT(rms, 0.01);
            }
        }
    }
}

// A seek lands on the exact frame in the lossless formats and within a millisecond
// (48 frames) in the lossy ones, also back to the start and right before the end.
TEST_F(DecoderFormats, SeeksLandOnTheFrame) {
    const std::size_t targets[] = {24007, 0, 60001, 4, 70000};
    for (Encoding e : kAll) {
        SCOPED_TRACE(encoding_info(e).name);
        auto path = fixture(e);
        auto whole = open_decoder(path);
        ASSERT_TRUE(whole) << whole.error();
        const auto ref = decode_all(**whole);
        auto d = open_decoder(path);
        ASSERT_TRUE(d);
        for (std::size_t t : targets) {
            SCOPED_TRACE("seek to " + std::to_string(t));
            ASSERT_TRUE((*d)->seek(t));
            std::vector<float> got(2048 * 2);
            bool changed = false;
            std::size_t n = 0;
            while (n < 1024) {
                std::size_t r = (*d)->read(got.data() + n * 2, 1024 - n, changed);
                if (r == 0) break;
                n += r;
            }
            const std::size_t want = std::min<std::size_t>(1024, kSweepFrames - t);
            ASSERT_EQ(n, want) << "frames to the end";
            auto [off, rms] = best_offset(got, 0, ref, t, std::min<std::size_t>(want, 512),
                                          t >= 48 && t + 48 + 512 < kSweepFrames ? 48 : 0);
            EXPECT_EQ(off, 0);
            EXPECT_LT(rms, encoding_info(e).lossless ? 1e-9 : 0.01);
        }
    }
}

// One tone cut in two at a frame on no block's edge: the two files decoded one
// after the other have exactly the tone's length, and the lossless ones its very
// samples; the lossy ones follow it across the cut.
TEST_F(DecoderFormats, TracksCutFromOneToneJoinWithoutAGap) {
    const ToneSpec spec{.secs = 3, .synth = "sine 440", .amplitude = 0.5, .rate = 48000};
    const std::size_t cut = 70001;
    const auto ref = synth_reference(spec);
    for (Encoding e : kAll) {
        SCOPED_TRACE(encoding_info(e).name);
        auto a = files / (std::string("a-") + encoding_info(e).name + encoding_info(e).extension);
        auto b = files / (std::string("b-") + encoding_info(e).name + encoding_info(e).extension);
        make_split_audio(a, b, e, spec, cut);
        auto da = open_decoder(a), db = open_decoder(b);
        ASSERT_TRUE(da && db);
        EXPECT_EQ((*da)->length_frames(), cut);
        EXPECT_EQ((*db)->length_frames(), 144000 - cut);
        auto pcm = decode_all(**da);
        EXPECT_EQ(pcm.size(), cut * 2) << "first part";
        auto second = decode_all(**db);
        EXPECT_EQ(second.size(), (144000 - cut) * 2) << "second part";
        pcm.insert(pcm.end(), second.begin(), second.end());
        auto [off, rms] = best_offset(pcm, cut - 480, ref, cut - 480, 960, 0);
        EXPECT_LT(rms, encoding_info(e).lossless ? 1e-9 : 0.02) << "across the cut";
    }
}

// More than two channels fold into stereo by what each channel is: in 5.1 the
// centre and the surrounds at -3 dB, the low-frequency channel left out. Each
// channel of the fixture carries the tone at its own level.
TEST_F(DecoderFormats, FiveOneFoldsIntoStereo) {
    auto path = files / "surround.flac";
    auto wav = files / "surround.wav";
    auto cmd = "sox -q -R -D -n -r 48000 -c 6 -b 16 '" + wav.string() +
               "' synth 1 sine 440 sine 440 sine 440 sine 440 sine 440 sine 440 "
               "remix 1v0.1 2v0.2 3v0.3 4v0.4 5v0.05 6v0.15 && flac --silent --force -o '" +
               path.string() + "' '" + wav.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto d = open_decoder(path);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ((*d)->channels(), 2u);
    auto pcm = decode_all(**d);
    float left = 0, right = 0;
    for (std::size_t f = 0; f < pcm.size() / 2; ++f)
        left = std::max(left, std::fabs(pcm[f * 2])), right = std::max(right, std::fabs(pcm[f * 2 + 1]));
    const double g = std::sqrt(0.5);
    EXPECT_NEAR(left, 0.1 + g * 0.3 + g * 0.05, 0.002);
    EXPECT_NEAR(right, 0.2 + g * 0.3 + g * 0.15, 0.002);
}

// Files that are not audio fail to open with a text saying so; empty and cut-short
// files of every format fail to open or decode what they hold and end.
TEST_F(DecoderFormats, BrokenFilesFailOrEndCleanly) {
    auto text = files / "notes.mp3";
    std::ofstream(text) << "just some words, not a sound in them\n";
    auto junk = open_decoder(text);
    ASSERT_FALSE(junk);
    auto missing = open_decoder(files / "missing.flac");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    auto pdf = files / "paper.flac";
    std::ofstream(pdf) << "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    auto not_audio = open_decoder(pdf);
    ASSERT_FALSE(not_audio);
    EXPECT_EQ(not_audio.error(), "il file non contiene audio in un formato riconosciuto");

    // A WAV whose header claims a rate no recording has (found by fuzzing: 1 Hz
    // made a few kilobytes resample into gigabytes) is refused; 4 kHz still plays.
    for (auto [rate, plays] : {std::pair{1u, false}, {2u, false}, {1000u, false}, {4000u, true}}) {
        SCOPED_TRACE(rate);
        auto wav = files / ("rate-" + std::to_string(rate) + ".wav");
        std::filesystem::copy_file(fixture(Encoding::Wav), wav,
                                   std::filesystem::copy_options::overwrite_existing);
        std::fstream f(wav, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(24); // the sample rate field of the canonical header, then the byte rate
        const unsigned char le[8] = {static_cast<unsigned char>(rate),
                                     static_cast<unsigned char>(rate >> 8),
                                     0,
                                     0,
                                     static_cast<unsigned char>(rate * 4),
                                     static_cast<unsigned char>((rate * 4) >> 8),
                                     static_cast<unsigned char>((rate * 4) >> 16),
                                     0};
        f.write(reinterpret_cast<const char*>(le), sizeof le);
        f.close();
        auto d = open_decoder(wav);
        ASSERT_EQ(d.has_value(), plays);
        if (plays) {
            EXPECT_EQ((*d)->rate(), rate);
        }
    }

    // A WAV may name any codec; the ones no music is kept in are not decoded at all.
    for (auto [codec, plays] : {std::pair{"adpcm_ms", true}, {"adpcm_yamaha", false}, {"pcm_s64le", false}}) {
        SCOPED_TRACE(codec);
        auto wav = files / (std::string("codec-") + codec + ".wav");
        auto cmd = std::string("ffmpeg -v quiet -y -f lavfi -i sine=d=0.5 -ac 1 -c:a ") + codec +
                   " -f wav '" + wav.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        auto d = open_decoder(wav);
        EXPECT_EQ(d.has_value(), plays);
        if (!d) {
            EXPECT_FALSE(d.error().empty());
        }
    }

    for (Encoding e : kAll) {
        SCOPED_TRACE(encoding_info(e).name);
        auto path = fixture(e);
        const auto size = std::filesystem::file_size(path);
        for (auto keep : {std::uintmax_t{0}, std::uintmax_t{40}, size / 3}) {
            auto cut = files / ("cut-" + std::to_string(keep) + encoding_info(e).extension);
            std::filesystem::copy_file(path, cut, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::resize_file(cut, keep);
            auto d = open_decoder(cut);
            if (!d) {
                EXPECT_FALSE(d.error().empty());
                continue;
            }
            auto pcm = decode_all(**d);
            EXPECT_LE(pcm.size(), kSweepFrames * 2);
            // A seek into what is missing is refused or ends the stream.
            (void)(*d)->seek(kSweepFrames / 2);
            EXPECT_LE(decode_all(**d).size(), kSweepFrames * 2);
        }
    }
}

} // namespace
} // namespace cadenza::test
