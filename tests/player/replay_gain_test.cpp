// Volume normalisation through the real engine and SDL's disk driver: the level of
// the captured output for each mode and set of ReplayGain tags, the next track's
// level from its first frame on, and a new mode heard at once in audio decoded
// before it. FLAC fixtures at the output's rate, so that the samples come out
// exactly as decoded times the gain.

#include "engine_fixture.hpp"
#include "player/decoder.hpp"

#include <algorithm>
#include <cmath>

namespace cadenza::test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

double db_to_factor(double db) {
    return std::pow(10.0, db / 20.0);
}

class ReplayGainPlayback : public EngineTest {
  protected:
    // Writes the tone as FLAC with the given Vorbis comments ("KEY=value" each).
    std::filesystem::path tagged(const std::string& name, const ToneSpec& tone,
                                 const std::vector<std::string>& tags) {
        auto path = files / (name + ".flac");
        make_audio(path, Encoding::Flac, tone);
        tag(path, tags);
        return path;
    }
    static void tag(const std::filesystem::path& path, const std::vector<std::string>& tags) {
        if (tags.empty()) return;
        std::string cmd = "metaflac";
        for (const auto& t : tags)
            cmd += " '--set-tag=" + t + "'";
        cmd += " '" + path.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    QueueItem entry(const std::string& id, const std::filesystem::path& path) {
        return QueueItem{id, "Titolo " + id, "Artista", 1.0, std::nullopt, false, path.string()};
    }
    std::size_t captured_frames() const { return captured_bytes() / 8; }
    // Plays the entries to the end of the queue; answers the capture from the frame
    // where this playback begins.
    std::vector<float> play_through(std::vector<QueueItem> items) {
        const std::size_t from = captured_frames();
        const std::size_t mark = count();
        send(cmd::PlayTracks{true, 0, std::move(items)});
        EXPECT_TRUE(wait_state("stopped", "-", mark, kDeadline));
        auto out = read_capture(capture);
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(from * 2, out.size())));
        return out;
    }
};

// Each mode against each kind of file: the output's peak is the decoded file's
// peak times the expected gain, through the limiter. The quiet tone (peak 0.25)
// stays below the limiter's knee, so a gain shows as an exact factor; the loud one
// (0.9, tagged with its true peak) raised by 6 dB would be bent far past full scale
// without peak protection, and with it reaches exactly full scale before the limiter.
TEST_F(ReplayGainPlayback, OutputLevelFollowsModeTagsPreampAndPeak) {
    start();
    const ToneSpec quiet{.secs = 0.5, .synth = "sine 440", .amplitude = 0.25};
    ToneSpec loud = quiet;
    loud.amplitude = 0.9;
    const auto both =
        tagged("both", quiet, {"REPLAYGAIN_TRACK_GAIN=-6.00 dB", "REPLAYGAIN_ALBUM_GAIN=-10 dB"});
    const auto track_only = tagged("track-only", quiet, {"REPLAYGAIN_TRACK_GAIN=-6.00 dB"});
    const auto album_only = tagged("album-only", quiet, {"REPLAYGAIN_ALBUM_GAIN=-3 dB"});
    const auto untagged = tagged("untagged", quiet, {});
    // Peaks the tags state as above the true one (0.25), so that the cap shows
    // as an exact factor: 1 / 0.8 = 1.25 instead of +6 dB.
    const auto capped = tagged("capped", quiet,
                               {"REPLAYGAIN_TRACK_GAIN=+6 dB", "REPLAYGAIN_TRACK_PEAK=0.8",
                                "REPLAYGAIN_ALBUM_GAIN=+6 dB", "REPLAYGAIN_ALBUM_PEAK=0.625"});
    const auto peaked = tagged("peaked", quiet, {"REPLAYGAIN_TRACK_GAIN=-6 dB", "REPLAYGAIN_TRACK_PEAK=0.5"});
    auto loud_path = files / "loud.flac";
    make_audio(loud_path, Encoding::Flac, loud);
    const float loud_peak = peak(decode_reference(loud_path).samples, 0, SIZE_MAX);
    tag(loud_path, {"REPLAYGAIN_TRACK_GAIN=+6 dB", "REPLAYGAIN_TRACK_PEAK=" + std::to_string(loud_peak)});

    struct Case {
        const char* name;
        std::filesystem::path file;
        GainSettings settings;
        double factor; // applied before the limiter
    };
    const Case cases[] = {
        {"off leaves the tagged file as it is", both, {GainMode::Off, 0, 0}, 1.0},
        {"off ignores preamp and fallback", untagged, {GainMode::Off, 10, -6}, 1.0},
        {"track uses the track gain", both, {GainMode::Track, 0, 0}, db_to_factor(-6)},
        {"album uses the album gain", both, {GainMode::Album, 0, 0}, db_to_factor(-10)},
        {"album falls back to the track gain", track_only, {GainMode::Album, 0, 0}, db_to_factor(-6)},
        {"track falls back to the album gain", album_only, {GainMode::Track, 0, 0}, db_to_factor(-3)},
        {"a file without tags gets the fallback", untagged, {GainMode::Track, 0, -4.5}, db_to_factor(-4.5)},
        {"the preamp adds to the fallback", untagged, {GainMode::Album, 3, -9}, db_to_factor(-6)},
        {"the preamp adds to the track gain", both, {GainMode::Track, 2.5, -15}, db_to_factor(-3.5)},
        {"the track peak caps a raise", capped, {GainMode::Track, 0, 0}, 1.25},
        {"the album peak caps a raise by album", capped, {GainMode::Album, 0, 0}, 1.6},
        {"the peak caps the preamp too", peaked, {GainMode::Track, 15, 0}, 2.0},
        {"a loud file reaches full scale at most", loud_path, {GainMode::Track, 0, 0}, 1.0 / loud_peak},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(cmd::SetReplayGain{c.settings});
        const float file_peak = peak(decode_reference(c.file).samples, 0, SIZE_MAX);
        auto out = play_through({entry("t", c.file)});
        const float expected = soft_limit(static_cast<float>(file_peak * c.factor));
        EXPECT_NEAR(peak(out, 0, out.size()), expected, 1e-5);
    }
}

// Two parts of one tone played without a gap, the second tagged 6 dB down: the
// first part's last frame comes out as decoded and the second part's first frame
// already at its own level.
TEST_F(ReplayGainPlayback, NextTrackLevelStartsWithItsFirstFrame) {
    start();
    // The first part lasts two seconds: the engine queues the second one well
    // before the first ends, however busy the machine (a part shorter than the
    // decode-ahead may end before it is queued, and then follows after a reopen).
    const ToneSpec tone{.secs = 3, .synth = "sine 200-3000", .amplitude = 0.25};
    const std::size_t cut = 88201;
    auto a = files / "A.flac", b = files / "B.flac";
    make_split_audio(a, b, Encoding::Flac, tone, cut);
    tag(b, {"REPLAYGAIN_TRACK_GAIN=-6 dB"});
    const auto ref_a = decode_reference(a).samples, ref_b = decode_reference(b).samples;
    ASSERT_EQ(ref_a.size(), cut * 2);
    send(cmd::SetReplayGain{{GainMode::Track, 0, 0}});
    auto out = play_through({entry("A", a), entry("B", b)});

    // Where A's last 256 frames lie in the output.
    const std::size_t probe = 256;
    std::optional<std::size_t> end_a;
    for (std::size_t f = 0; !end_a && (f + probe) * 2 <= out.size(); ++f)
        if (std::equal(out.begin() + static_cast<std::ptrdiff_t>(f * 2),
                       out.begin() + static_cast<std::ptrdiff_t>((f + probe) * 2),
                       ref_a.end() - static_cast<std::ptrdiff_t>(probe * 2)))
            end_a = f + probe;
    ASSERT_TRUE(end_a) << "A's end comes out unchanged";
    const float g = static_cast<float>(db_to_factor(-6));
    ASSERT_GE(out.size(), (*end_a + 4096) * 2);
    for (std::size_t i = 0; i < 4096 * 2; ++i)
        ASSERT_NEAR(out[*end_a * 2 + i], ref_b[i] * g, 1e-6) << "B's frame " << i / 2;
}

// A mode chosen in pause applies to the audio decoded before it: the first frames
// after the pause come out 6 dB lower than the last ones before it.
TEST_F(ReplayGainPlayback, NewModeAppliesToAudioAlreadyDecoded) {
    start();
    const auto file =
        tagged("long", {.secs = 4, .synth = "sine 440", .amplitude = 0.25}, {"REPLAYGAIN_TRACK_GAIN=-6 dB"});
    const std::size_t from = captured_frames();
    std::size_t mark = count();
    send(cmd::PlayTracks{true, 0, {entry("L", file)}});
    ASSERT_TRUE(wait_state("playing", "L", mark));
    // A second of the track into the capture, then pause.
    ASSERT_TRUE(wait_until([&] { return captured_frames() > from + 44100; }, kDeadline));
    mark = count();
    send(cmd::Pause{});
    ASSERT_TRUE(wait_state("paused", "L", mark));
    // Silence while paused: the capture ends in a few device buffers of it, so that
    // the pause shows. Audio queued before the pause may still come out first (on
    // a busy machine, much of it), so the wait is for the silence itself.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto out = read_capture(capture);
            const std::size_t tail = 4 * 2048 * 2;
            return out.size() >= from * 2 + tail && std::all_of(out.end() - static_cast<std::ptrdiff_t>(tail),
                                                                out.end(), [](float v) { return v == 0.0f; });
        },
        kDeadline));
    send(cmd::SetReplayGain{{GainMode::Track, 0, 0}});
    mark = count();
    send(cmd::Play{});
    ASSERT_TRUE(wait_state("stopped", "-", mark, kDeadline));

    auto out = read_capture(capture);
    auto runs = sound_runs(out, 2, 2048);
    while (!runs.empty() && runs.front().begin < from)
        runs.erase(runs.begin());
    ASSERT_EQ(runs.size(), 2u) << "played, paused, played";
    const float before = peak(out, (runs[0].end - 2048) * 2, runs[0].end * 2);
    const float after = peak(out, runs[1].begin * 2, (runs[1].begin + 2048) * 2);
    EXPECT_NEAR(before, 0.25f, 0.01f);
    EXPECT_NEAR(after / before, db_to_factor(-6), 0.01);
}

} // namespace
} // namespace cadenza::test
