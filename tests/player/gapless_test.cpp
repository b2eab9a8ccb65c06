// Gapless transitions on the real engine and SDL's disk driver: where one track's
// last sample lands in the captured output and where the next track's first one
// does, and what the books say meanwhile.

#include "engine_fixture.hpp"

#include <cmath>
#include <iostream>

namespace cadenza::test {
namespace {

constexpr std::size_t kProbe = 256; // frames compared to find a track in the capture
constexpr std::size_t kProbeAt = 2000;

class Gapless : public EngineTest {
  protected:
    // These tests compare the output sample for sample, so a buffer the device
    // finds empty would count as a gap: about twice real time leaves the decoder
    // a second of slack for a busy machine, where twelve times leaves it 0.2 s.
    ScopedEnv pace{"SDL_DISKAUDIODELAY", std::string("20")};

    QueueItem entry(const std::string& id, const std::filesystem::path& path, double secs) {
        return QueueItem{id, "Titolo " + id, "Artista", secs, std::nullopt, false, path.string()};
    }
    QueueItem tone(const std::string& id, const ToneSpec& spec) {
        auto path = files / (id + ".mp3");
        make_mp3(path, spec);
        return entry(id, path, spec.secs);
    }

    // The frame of the capture (from frame `from` on) where `ref`'s frame `at` sits,
    // matched sample for sample over kProbe frames. The tracks are sweeps, never
    // the same stretch twice (a steady tone's decoded frames can repeat exactly).
    static std::optional<std::size_t> locate(const std::vector<float>& out, const std::vector<float>& ref,
                                             std::size_t at, std::size_t from = 0) {
        const std::size_t frames = out.size() / 2;
        if (ref.size() < (at + kProbe) * 2) return std::nullopt;
        for (std::size_t f = from; f + kProbe <= frames; ++f) {
            bool same = true;
            for (std::size_t i = 0; i < kProbe * 2 && same; ++i)
                same = std::fabs(out[f * 2 + i] - ref[at * 2 + i]) < 1e-6f;
            if (same) return f;
        }
        return std::nullopt;
    }
    // Largest difference between the capture from frame `begin` and `ref` from its
    // frame `from` to its end.
    static float mismatch(const std::vector<float>& out, std::size_t begin, const std::vector<float>& ref,
                          std::size_t from = 0) {
        const std::size_t n = ref.size() - std::min(ref.size(), from * 2);
        if ((begin * 2) + n > out.size()) return INFINITY;
        float worst = 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            worst = std::max(worst, std::fabs(out[begin * 2 + i] - ref[from * 2 + i]));
        return worst;
    }
    // The ids of the tracks announced as playing, in order, each counted once per load.
    std::vector<std::string> started() {
        std::vector<std::string> ids;
        for (const auto& e : log.all())
            if (e.name == kEventStateChanged && status_of(e) == "playing" &&
                (ids.empty() || ids.back() != current_of(e)))
                ids.push_back(current_of(e));
        return ids;
    }
};

// One sine cut at a sample that is not on an MP3 frame's edge, in two files: the
// second file's first sample follows the first file's last one in the output, with
// no sample of silence and no click in the waveform, while the books move from one
// entry to the next as if the first had ended at an idle pass.
TEST_F(Gapless, TracksOfOneRateFollowEachOtherSampleForSample) {
    start();
    const std::size_t cut = 110287;
    make_split_mp3s(files / "A.mp3", files / "B.mp3",
                    {.secs = 5, .synth = "sine 440", .amplitude = 0.5, .lame_args = "--cbr -b 320 -q 0"},
                    static_cast<double>(cut) / 44100);
    auto a = entry("A", files / "A.mp3", 2.5), b = entry("B", files / "B.mp3", 2.5);
    send(cmd::PlayTracks{true, 0, {a, b}});
    ASSERT_TRUE(wait_state("stopped", "-"));

    auto ref_a = decode_reference(a.path), ref_b = decode_reference(b.path);
    ASSERT_EQ(ref_a.samples.size() / 2, cut) << "the decoder trims each file to its exact length";
    ASSERT_EQ(ref_b.samples.size() / 2, 220500 - cut);
    auto out = read_capture(capture);
    // Found from near its end: the device may have started with an empty buffer
    // before the decoder's first chunk was ready.
    const std::size_t near_end = cut - 4 * kProbeAt;
    auto probe_a = locate(out, ref_a.samples, near_end);
    ASSERT_TRUE(probe_a);
    const std::size_t end_a = *probe_a + (cut - near_end);
    auto probe_b = locate(out, ref_b.samples, kProbeAt, *probe_a);
    ASSERT_TRUE(probe_b);
    const std::size_t start_b = *probe_b - kProbeAt;
    const auto inserted = static_cast<long>(start_b) - static_cast<long>(end_a);
    std::cout << "silence inserted between two tracks of one rate: " << inserted << " frames\n";
    RecordProperty("inserted_frames", static_cast<int>(inserted));
    EXPECT_EQ(inserted, 0);
    EXPECT_LT(mismatch(out, *probe_a, ref_a.samples, near_end), 1e-6f);
    EXPECT_LT(mismatch(out, start_b, ref_b.samples), 1e-6f);

    // No click: across the joint the output follows the sine it was cut from, as
    // closely as the encoding allows (at 320 kbit/s the cut edges stay within 0.025
    // of it). Silence or a wrong trim at the joint (the encoder's delay alone is
    // over 500 samples) would put it up to the whole amplitude off.
    auto sine = [&](std::size_t f) {
        return 0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(f + cut - end_a) / 44100);
    };
    double off = 0.0;
    for (std::size_t f = end_a - 256; f < end_a + 256; ++f)
        for (std::size_t ch = 0; ch < 2; ++ch)
            off = std::max(off, std::fabs(out[f * 2 + ch] - sine(f)));
    EXPECT_LT(off, 0.05) << "the waveform across the joint";

    // The books: A, then B loaded once, then the end of the queue.
    EXPECT_EQ(started(), (std::vector<std::string>{"A", "B"}));
    bool b_alone = false;
    for (const auto& e : log.all())
        if (e.name == kEventQueueChanged) {
            auto q = payload(e);
            if (q["queue"].Size() == 1 && as_view(q["queue"][0]["id"]) == "B" &&
                q["currentIndex"].GetUint() == 0)
                b_alone = true;
        }
    EXPECT_TRUE(b_alone) << "A left the queue and B took its index";
}

// A next track of another rate goes the old way: the engine loads it when it sees
// the first one ended. Played at the pace of a real device, so that the silence
// is what a listener would hear.
TEST_F(Gapless, ATrackOfAnotherRateStartsAtTheNextIdlePass) {
    ScopedEnv real_time{"SDL_DISKAUDIODELAY", std::string("46")};
    start();
    auto a = tone("A", {.secs = 1, .synth = "sine 440", .amplitude = 0.5});
    auto b = tone("B", {.secs = 1, .synth = "sine 440", .amplitude = 0.5, .rate = 48000});
    send(cmd::PlayTracks{true, 0, {a, b}});
    ASSERT_TRUE(wait_state("stopped", "-"));
    EXPECT_EQ(started(), (std::vector<std::string>{"A", "B"}));

    auto ref_a = decode_reference(a.path);
    auto out = read_capture(capture);
    auto probe_a = locate(out, ref_a.samples, kProbeAt);
    ASSERT_TRUE(probe_a);
    std::size_t f = *probe_a - kProbeAt + ref_a.samples.size() / 2;
    const std::size_t end_a = f;
    while (f < out.size() / 2 && out[f * 2] == 0.0f && out[f * 2 + 1] == 0.0f)
        ++f;
    ASSERT_LT(f, out.size() / 2) << "B was heard";
    std::cout << "silence inserted before a track of another rate: " << f - end_a << " frames\n";
    RecordProperty("inserted_frames", static_cast<int>(f - end_a));
}

// A track shorter than the two seconds the decoder runs ahead: the engine queues
// the track after it only when the device has entered it, once the decoder has
// long reached its end, and the join still has no gap. At the pace of a real
// device, as the engine's passes are a quarter of a second apart.
TEST_F(Gapless, AShortTrackIsJoinedOnBothSides) {
    ScopedEnv real_time{"SDL_DISKAUDIODELAY", std::string("46")};
    start();
    auto a = tone("A", {.secs = 2, .synth = "sine 200-400", .amplitude = 0.2});
    auto b = tone("B", {.secs = 1, .synth = "sine 500-700", .amplitude = 0.4});
    auto c = tone("C", {.secs = 1, .synth = "sine 800-1000", .amplitude = 0.6});
    send(cmd::PlayTracks{true, 0, {a, b, c}});
    ASSERT_TRUE(wait_state("stopped", "-"));
    EXPECT_EQ(started(), (std::vector<std::string>{"A", "B", "C"}));

    auto out = read_capture(capture);
    std::optional<std::size_t> end_before;
    for (const auto* t : {&a, &b, &c}) {
        auto ref = decode_reference(t->path);
        if (end_before) {
            auto start = locate(out, ref.samples, kProbeAt, *end_before);
            ASSERT_TRUE(start) << t->id;
            EXPECT_EQ(*start - kProbeAt, *end_before) << t->id << " right after the one before";
        }
        const std::size_t near_end = ref.samples.size() / 2 - 4 * kProbeAt;
        auto probe = locate(out, ref.samples, near_end, end_before.value_or(0));
        ASSERT_TRUE(probe) << t->id;
        end_before = *probe + 4 * kProbeAt;
    }
}

// The decoder runs ahead: while paused near A's end it has already gone on into B.
// A seek back into A then still finds A, and B still follows it without a gap.
TEST_F(Gapless, ASeekBackAfterTheDecoderWentOnStaysInTheTrack) {
    start();
    auto a = tone("A", {.secs = 3, .synth = "sine 200-400", .amplitude = 0.3});
    auto b = tone("B", {.secs = 3, .synth = "sine 500-700", .amplitude = 0.6});
    send(cmd::PlayTracks{false, 0, {a, b}});
    ASSERT_TRUE(wait_state("paused", "A"));
    send(cmd::Seek{2.8});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(cmd::Seek{0.5});
    send(cmd::Play{});
    ASSERT_TRUE(wait_state("stopped", "-"));
    EXPECT_EQ(started(), (std::vector<std::string>{"A", "B"}));

    auto ref_a = decode_reference(a.path), ref_b = decode_reference(b.path);
    auto out = read_capture(capture);
    // A frame shortly after 0.5 s is only heard if the decoder went back to A.
    const std::size_t after_seek = 22050 + kProbeAt;
    auto probe_a = locate(out, ref_a.samples, after_seek);
    ASSERT_TRUE(probe_a) << "A played on from 0.5 s";
    EXPECT_LT(mismatch(out, *probe_a, ref_a.samples, after_seek), 1e-4f);
    const std::size_t end_a = *probe_a + ref_a.samples.size() / 2 - after_seek;
    auto probe_b = locate(out, ref_b.samples, kProbeAt, *probe_a);
    ASSERT_TRUE(probe_b);
    EXPECT_EQ(*probe_b - kProbeAt, end_a) << "B right after A";
}

// The queue changes after the decoder went on into B: B is withdrawn and none of
// it is heard; C, which now follows, is loaded when A ends, and B follows C without
// a gap.
TEST_F(Gapless, AQueueChangeWithdrawsATrackAlreadyDecodedAhead) {
    start();
    auto a = tone("A", {.secs = 3, .synth = "sine 200-400", .amplitude = 0.2});
    auto b = tone("B", {.secs = 3, .synth = "sine 500-700", .amplitude = 0.4});
    auto c = tone("C", {.secs = 3, .synth = "sine 800-1000", .amplitude = 0.6});
    send(cmd::PlayTracks{false, 0, {a, b, c}});
    ASSERT_TRUE(wait_state("paused", "A"));
    send(cmd::Seek{2.8});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(cmd::MoveItem{2, 1});
    send(cmd::Play{});
    ASSERT_TRUE(wait_state("stopped", "-"));
    EXPECT_EQ(started(), (std::vector<std::string>{"A", "C", "B"}));

    auto ref_a = decode_reference(a.path), ref_b = decode_reference(b.path), ref_c = decode_reference(c.path);
    auto out = read_capture(capture);
    const std::size_t len_a = ref_a.samples.size() / 2;
    auto probe_a = locate(out, ref_a.samples, len_a - 1000);
    ASSERT_TRUE(probe_a);
    const std::size_t end_a = *probe_a + 1000;
    // C is found from near its end (it starts on an empty device buffer); the first
    // of B heard after A comes right after C's last sample.
    const std::size_t len_c = ref_c.samples.size() / 2, near_end = len_c - 4 * kProbeAt;
    auto probe_c = locate(out, ref_c.samples, near_end, end_a);
    ASSERT_TRUE(probe_c);
    EXPECT_LT(mismatch(out, *probe_c, ref_c.samples, near_end), 1e-6f);
    const std::size_t end_c = *probe_c + (len_c - near_end);
    auto probe_b = locate(out, ref_b.samples, kProbeAt, end_a);
    ASSERT_TRUE(probe_b);
    EXPECT_EQ(*probe_b - kProbeAt, end_c) << "B only after C, right after it";
}

} // namespace
} // namespace cadenza::test
