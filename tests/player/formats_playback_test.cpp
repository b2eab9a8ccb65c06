// Every format through the real engine and SDL's disk driver: played to its end
// at its length, seeks landing on the frame, tracks cut from one tone joined
// without a sample inserted or lost, a 96 kHz 24-bit file at the output's rate,
// 5.1 folded into the captured stereo, and one audio track of an MP4 with two.
// The output runs at 48 kHz (the rate Opus decodes at), so that the captured
// samples compare with each file's own decode.

#include "engine_fixture.hpp"
#include "player/decoder.hpp"

#include <cmath>
#include <iostream>

namespace cadenza::test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

const Encoding kAll[] = {Encoding::Flac,      Encoding::OggFlac, Encoding::Vorbis,  Encoding::Opus,
                         Encoding::OpusInOgg, Encoding::Aac,     Encoding::Alac,    Encoding::Wav,
                         Encoding::WavFloat,  Encoding::Aiff,    Encoding::WavPack, Encoding::FlacAsMp3};

std::vector<float> decode_file(const std::filesystem::path& p) {
    auto d = decode_reference(p);
    EXPECT_EQ(d.channels, 2u);
    return d.samples;
}

// The frame of `out` from `from` on where `ref` from frame `at` matches best over
// `len` frames (least squared error), with that error's root mean square.
std::pair<std::size_t, double> find(const std::vector<float>& out, std::size_t from, std::size_t to,
                                    const std::vector<float>& ref, std::size_t at, std::size_t len) {
    std::size_t best = from;
    double best_err = INFINITY;
    for (std::size_t f = from; f < to && (f + len) * 2 <= out.size(); ++f) {
        double err = 0;
        for (std::size_t i = 0; i < len * 2 && err < best_err; ++i) {
            const double d = out[f * 2 + i] - ref[at * 2 + i];
            err += d * d;
        }
        if (err < best_err) best_err = err, best = f;
    }
    return {best, std::sqrt(best_err / static_cast<double>(len * 2))};
}

// The first and one past the last frame with sound in `out` from frame `from` on.
std::pair<std::size_t, std::size_t> sound_span(const std::vector<float>& out, std::size_t from) {
    std::size_t first = SIZE_MAX, last = 0;
    for (std::size_t f = from; f < out.size() / 2; ++f)
        if (out[f * 2] != 0.0f || out[f * 2 + 1] != 0.0f) {
            first = std::min(first, f);
            last = f + 1;
        }
    return {first == SIZE_MAX ? last : first, last};
}

// The frames of `out` in [from, to) outside silent stretches of 64 frames or more:
// an underrun's silence, never a stretch of the sweep.
std::size_t sound_frames(const std::vector<float>& out, std::size_t from, std::size_t to) {
    std::size_t counted = 0, run = 0;
    for (std::size_t f = from; f < to; ++f) {
        if (out[f * 2] == 0.0f && out[f * 2 + 1] == 0.0f) {
            ++run;
            continue;
        }
        counted += (run < 64 ? run : 0) + 1;
        run = 0;
    }
    return counted + (run < 64 ? run : 0);
}

class FormatPlayback : public EngineTest {
  protected:
    // The output opens at the rate most of the library has (48 kHz here) and runs
    // at about twice real time, so that a busy machine leaves no empty buffer.
    ScopedEnv pace{"SDL_DISKAUDIODELAY", std::string("40")};

    // Opens the output at 48 kHz and starts the engine; a test may set the pace
    // before.
    void begin() {
        write_file(
            dirs.data_dir() / "scan_cache.json",
            R"({"entries":{"a.flac":{"mtime":1,"size":1,"track":{"id":"x","title":"","artist":"",)"
            R"("album":"","genre":"","year":null,"durationSecs":1.0,"cover":null,"sampleRate":48000}}}})");
        start();
    }
    QueueItem entry(const std::string& id, const std::filesystem::path& path, double secs) {
        return QueueItem{id, "Titolo " + id, "Artista", secs, std::nullopt, false, path.string()};
    }
    std::filesystem::path fixture(const std::string& stem, Encoding e, const ToneSpec& spec) {
        auto path = files / (stem + "-" + encoding_info(e).name + encoding_info(e).extension);
        make_audio(path, e, spec);
        return path;
    }
    // Plays the entries, waits for the end of the queue, and answers the frame of
    // the capture where this playback's output begins.
    std::size_t play_through(std::vector<QueueItem> items) {
        const std::size_t from =
            std::filesystem::exists(capture) ? std::filesystem::file_size(capture) / 8 : 0;
        const std::size_t mark = count();
        send(cmd::PlayTracks{true, 0, std::move(items)});
        EXPECT_TRUE(wait_state("stopped", "-", mark, kDeadline));
        return from;
    }
};

// Each format, and a 24-bit 96 kHz FLAC resampled to the output's 48 kHz, plays to
// its end with its length; an MP4 with two audio tracks plays one of them. The
// length is measured whole, so this runs at the pace of a real device: a buffer the
// device found empty on a busy machine would lengthen it.
TEST_F(FormatPlayback, EachFormatPlaysToItsEndAtItsLength) {
    ScopedEnv real_time{"SDL_DISKAUDIODELAY", std::string("85")};
    begin();
    struct Case {
        std::string name;
        std::filesystem::path path;
        std::size_t frames; // at the output's rate
        double tolerance;   // frames
    };
    std::vector<Case> cases;
    const ToneSpec tone{.secs = 1, .synth = "sine 440", .amplitude = 0.5, .rate = 48000};
    for (Encoding e : kAll)
        // A lossy encoding may round the tone's faint first and last samples to
        // silence: 5 ms either way.
        cases.push_back(
            {encoding_info(e).name, fixture("len", e, tone), 48000, encoding_info(e).lossless ? 2.0 : 240.0});
    ToneSpec hires = tone;
    hires.rate = 96000;
    hires.bits = 24;
    cases.push_back({"flac 24/96", fixture("hires", Encoding::Flac, hires), 48000, 48.0});
    ToneSpec wav24 = tone;
    wav24.bits = 24;
    cases.push_back({"wav 24", fixture("w24", Encoding::Wav, wav24), 48000, 2.0});
    // Two audio tracks of different lengths: one plays, whole, and nothing else.
    auto two = files / "two-tracks.m4a";
    auto cmd = "sox -q -R -D -n -r 48000 -c 2 -b 16 '" + (files / "long.wav").string() +
               "' synth 1 sine 440 vol 0.5 && sox -q -R -D -n -r 48000 -c 2 -b 16 '" +
               (files / "short.wav").string() +
               "' synth 0.5 sine 660 vol 0.5 && ffmpeg -nostdin -v error -y -i '" +
               (files / "long.wav").string() + "' -i '" + (files / "short.wav").string() +
               "' -map 0:a -map 1:a -c:a alac '" + two.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    cases.push_back({"mp4 with two audio tracks", two, 48000, 2.0});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = play_through({entry("t", c.path, 1.0)});
        auto out = read_capture(capture);
        auto [first, last] = sound_span(out, from);
        EXPECT_NEAR(static_cast<double>(last - first), static_cast<double>(c.frames), c.tolerance);
        // 440 Hz throughout: 880 sign changes a second on the left channel.
        int crossings = 0;
        for (std::size_t f = first + 2400; f + 1 < first + 45600 && f + 1 < last; ++f)
            crossings += (out[f * 2] < 0) != (out[f * 2 + 2] < 0);
        EXPECT_NEAR(crossings, 880 * 0.9, 4);
    }
}

// A seek made in pause lands on its frame in every format: the capture from the
// resumed playback matches the file's own decode at the target, not a frame off in
// the lossless formats and within a millisecond in the lossy ones.
TEST_F(FormatPlayback, SeeksLandOnTheFrame) {
    begin();
    const ToneSpec sweep{.secs = 2, .synth = "sine 200-3000", .amplitude = 0.5, .rate = 48000};
    const double target = 1.25;
    const std::size_t at = 60000;
    for (Encoding e : kAll) {
        SCOPED_TRACE(encoding_info(e).name);
        auto path = fixture("seek", e, sweep);
        auto ref = decode_file(path);
        ASSERT_GE(ref.size(), (at + 4096) * 2);
        const std::size_t mark = count();
        // Loaded in pause, so that nothing of the file plays before the seek, however
        // late a pause would take effect on a busy machine.
        send(cmd::PlayTracks{false, 0, {entry("S", path, 2.0)}});
        ASSERT_TRUE(wait_state("paused", "S", mark, kDeadline));
        const std::size_t from = std::filesystem::file_size(capture) / 8;
        send(cmd::Seek{target});
        send(cmd::Play{});
        ASSERT_TRUE(wait_state("stopped", "-", mark, kDeadline));
        auto out = read_capture(capture);
        auto [where, rms] = find(out, from, out.size() / 2, ref, at, 1024);
        EXPECT_LT(rms, encoding_info(e).lossless ? 1e-6 : 0.01) << "the target's samples are in the output";
        // The resumed playback starts with the target's frame: nothing of the file
        // lies between the seek and `where`, in lossy formats within 48 frames. A busy
        // machine may leave the device without decoded audio for a moment after the
        // seek: such a silent stretch is no frame of the file and is not counted.
        auto [first, last] = sound_span(out, where > 96 ? where - 96 : 0);
        EXPECT_NEAR(static_cast<double>(sound_frames(out, where, last)), static_cast<double>(96000 - at),
                    encoding_info(e).lossless ? 1.0 : 48.0)
            << "played from the target to the end";
    }
}

// One sweep cut at a frame on no block's edge, each part encoded on its own: in the
// output the second part's first frame follows the first part's last one, with no
// frame inserted or lost, in every format.
TEST_F(FormatPlayback, TracksCutFromOneToneJoinWithoutAGap) {
    begin();
    const ToneSpec sweep{.secs = 3, .synth = "sine 200-3000", .amplitude = 0.5, .rate = 48000};
    const std::size_t cut = 70001, total = 144000;
    for (Encoding e : kAll) {
        SCOPED_TRACE(encoding_info(e).name);
        const std::string n = encoding_info(e).name, ext = encoding_info(e).extension;
        auto a = files / ("A-" + n + ext), b = files / ("B-" + n + ext);
        make_split_audio(a, b, e, sweep, cut);
        auto ref_a = decode_file(a), ref_b = decode_file(b);
        ASSERT_EQ(ref_a.size(), cut * 2);
        ASSERT_EQ(ref_b.size(), (total - cut) * 2);
        const std::size_t from = play_through({entry("A", a, 1.5), entry("B", b, 1.5)});
        auto out = read_capture(capture);
        auto [end_probe, rms_a] = find(out, from, out.size() / 2, ref_a, cut - 4096, 1024);
        ASSERT_LT(rms_a, 1e-6) << "A's samples are in the output";
        const std::size_t end_a = end_probe + 4096;
        auto [start_probe, rms_b] = find(out, end_a - 256, end_a + 4096, ref_b, 2048, 1024);
        ASSERT_LT(rms_b, 1e-6) << "B's samples are in the output";
        const long inserted = static_cast<long>(start_probe - 2048) - static_cast<long>(end_a);
        std::cout << n << ": frames inserted between the two parts: " << inserted << "\n";
        EXPECT_EQ(inserted, 0);
    }
}

// A 5.1 FLAC folds into the captured stereo by the ITU weights: each channel carries
// the same tone at its own level, so the output's peaks tell the weights apart from
// taking the first two channels or mixing in the low-frequency one.
TEST_F(FormatPlayback, FiveOneIsFoldedIntoStereo) {
    begin();
    auto wav = files / "surround.wav", flac = files / "surround.flac";
    auto cmd = "sox -q -R -D -n -r 48000 -c 6 -b 16 '" + wav.string() +
               "' synth 1 sine 440 sine 440 sine 440 sine 440 sine 440 sine 440 "
               "remix 1v0.1 2v0.2 3v0.3 4v0.4 5v0.05 6v0.15 && flac --silent --force -o '" +
               flac.string() + "' '" + wav.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::size_t from = play_through({entry("S", flac, 1.0)});
    auto out = read_capture(capture);
    float left = 0, right = 0;
    for (std::size_t f = from; f < out.size() / 2; ++f)
        left = std::max(left, std::fabs(out[f * 2])), right = std::max(right, std::fabs(out[f * 2 + 1]));
    const double g = std::sqrt(0.5);
    EXPECT_NEAR(left, 0.1 + g * 0.3 + g * 0.05, 0.003);
    EXPECT_NEAR(right, 0.2 + g * 0.3 + g * 0.15, 0.003);
}

} // namespace
} // namespace cadenza::test
