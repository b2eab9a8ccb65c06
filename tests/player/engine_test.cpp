// The real engine on SDL's disk driver: what reached the output, and the events.

#include "engine_fixture.hpp"

#include <cmath>

namespace cadenza::test {
namespace {

TEST_F(EngineTest, PlaysFromTheStartIndexWrapsAroundAndStops) {
    start();
    const float amps[] = {0.1f, 0.2f, 0.3f, 0.4f};
    std::vector<QueueItem> items;
    for (int i = 0; i < 4; ++i)
        items.push_back(
            track(std::string(1, static_cast<char>('A' + i)), {.secs = 0.5, .amplitude = amps[i]}));
    send(cmd::PlayTracks{true, 2, items});
    auto stopped = wait_state("stopped", "-");
    ASSERT_TRUE(stopped);
    // The queue change follows the last state event; the engine may not have sent it yet.
    ASSERT_TRUE(log.wait_for([](const RecordedEvent&) { return true; }, *stopped + 1));

    // Each load is announced by the state and then the queue, in the order C D A B.
    std::vector<std::string> loaded;
    const auto& evs = log.all();
    for (std::size_t i = 0; i < evs.size(); ++i) {
        if (evs[i].name != kEventStateChanged) continue;
        auto cur = current_of(evs[i]);
        if (loaded.empty() || loaded.back() != cur) loaded.push_back(cur);
        ASSERT_LT(i + 1, evs.size());
        EXPECT_EQ(evs[i + 1].name, kEventQueueChanged);
    }
    EXPECT_EQ(loaded, (std::vector<std::string>{"C", "D", "A", "B", "-"}));
    auto last_queue = payload(evs.back());
    EXPECT_EQ(last_queue["queue"].Size(), 0u);
    EXPECT_TRUE(last_queue["currentIndex"].IsNull());

    // And the sound came out in that order, each track whole. The engine moves on at
    // its next idle pass, so the silence between two tracks can be as short as part
    // of a device buffer: a stretch of sound is cut where its level changes too, in
    // 10 ms windows.
    auto out = read_capture(capture);
    constexpr std::size_t kWindow = 441;
    auto level_at = [&](std::size_t from, std::size_t to) {
        float p = peak(out, from * 2, to * 2);
        return static_cast<int>(std::lround(p / 0.1f * 1.05f)); // decoded tones are ~0.4 dB low
    };
    std::vector<int> order;
    std::vector<std::size_t> lengths;
    for (auto r : sound_runs(out, 2, 4096)) {
        int current = -1;
        for (std::size_t w = r.begin; w < r.end; w += kWindow) {
            int level = level_at(w, std::min(w + kWindow, r.end));
            if (level != current) {
                order.push_back(level);
                lengths.push_back(0);
                current = level;
            }
            lengths.back() += std::min(w + kWindow, r.end) - w;
        }
    }
    EXPECT_EQ(order, (std::vector<int>{3, 4, 1, 2}));
    for (auto n : lengths)
        EXPECT_NEAR(static_cast<double>(n), 0.5 * 44100, 0.02 * 44100 + kWindow);
    EXPECT_EQ(snap().queue.size(), 0u);
}

TEST_F(EngineTest, TicksWhilePlayingAndLimiterComesBeforeTheVolume) {
    start();
    auto loud = track("L", {.secs = 40, .amplitude = 0.99});
    send(cmd::SetVolume{0.5f});
    send(cmd::PlayTracks{true, 0, {loud}});
    auto playing = wait_state("playing", "L");
    ASSERT_TRUE(playing);
    // The queue change follows the state event; the engine may not have sent it yet.
    auto queued = log.wait_for([](const RecordedEvent&) { return true; }, *playing + 1);
    ASSERT_TRUE(queued);
    EXPECT_EQ(log.all()[*queued].name, kEventQueueChanged);
    EXPECT_EQ(payload(log.all()[*playing])["volume"].GetDouble(), 0.5);

    // Ticks about every 250 ms, with a position that moves forward.
    std::vector<double> positions;
    std::size_t from = *playing;
    auto t0 = std::chrono::steady_clock::now();
    while (positions.size() < 4) {
        auto i = log.wait_for_name(kEventPositionTick, from);
        ASSERT_TRUE(i);
        positions.push_back(payload(log.all()[*i])["positionSecs"].GetDouble());
        from = *i + 1;
    }
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1600));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_GT(positions.back(), positions.front());
    send(cmd::Pause{});
    ASSERT_TRUE(wait_state("paused", "L"));

    // The loud tone is bent by the limiter, then scaled by 0.5² = 0.25.
    auto ref = decode_reference(loud.path);
    float ref_peak = peak(ref.samples, 0, ref.samples.size());
    ASSERT_GT(ref_peak, 0.9f);
    auto out = read_capture(capture);
    float out_peak = peak(out, 0, out.size());
    EXPECT_NEAR(out_peak, soft_limit(ref_peak) * 0.25f, 1e-4);
}

TEST_F(EngineTest, SeekLandsOnTheExactSample) {
    start();
    auto sweep = track("S", {.secs = 6, .synth = "sine 200-3000", .amplitude = 0.5});
    send(cmd::PlayTracks{true, 0, {sweep}});
    send(cmd::Pause{});
    ASSERT_TRUE(wait_state("paused", "S"));
    // A stretch of silence before the seek, so that the sound after it is a run of
    // its own: the paused device writes silent buffers; four of them.
    const auto paused_at = captured_bytes();
    ASSERT_TRUE(wait_until([&] { return captured_bytes() >= paused_at + 4 * kDeviceBufferBytes; }));
    send(cmd::Seek{2.5});
    send(cmd::Play{});
    ASSERT_TRUE(wait_state("stopped", "-"));
    // The seek's own state event reports the requested position.
    bool seen = false;
    for (const auto& e : log.all())
        if (e.name == kEventStateChanged && payload(e)["positionSecs"].GetDouble() == 2.5) seen = true;
    EXPECT_TRUE(seen);

    auto ref = decode_reference(sweep.path);
    auto out = read_capture(capture);
    auto runs = sound_runs(out, 2, 4096);
    ASSERT_FALSE(runs.empty());
    std::size_t begin = runs.back().begin * 2, want = 110250 * 2;
    ASSERT_LE(want + 4096, ref.samples.size());
    float worst = 0;
    for (std::size_t i = 0; i < 4096; ++i)
        worst = std::max(worst, std::fabs(out[begin + i] - ref.samples[want + i]));
    EXPECT_LT(worst, 1e-4);
    // Played to the end from there.
    EXPECT_NEAR(static_cast<double>(runs.back().end - runs.back().begin), 3.5 * 44100, 0.02 * 44100);
}

TEST_F(EngineTest, ResamplesToTheLibrarysRateAndMapsMonoToBothChannels) {
    auto entry = [](int i) {
        return "\"t" + std::to_string(i) +
               R"(.mp3":{"mtime":1,"size":1,"track":{"id":"x","title":"","artist":"","album":"","genre":"",)"
               R"("year":null,"durationSecs":1.0,"cover":null,"sampleRate":48000}})";
    };
    write_file(dirs.data_dir() / "scan_cache.json", "{\"entries\":{" + entry(1) + "," + entry(2) + "}}");
    // The run of sound is measured whole: a buffer the device finds empty on a busy
    // machine would split it. About twice real time leaves the decoder slack.
    ScopedEnv pace{"SDL_DISKAUDIODELAY", std::string("20")};
    start();
    auto mono = track("M", {.secs = 1, .synth = "sine 1000", .amplitude = 0.5, .rate = 22050, .channels = 1});
    send(cmd::PlayTracks{true, 0, {mono}});
    ASSERT_TRUE(wait_state("stopped", "-"));
    auto out = read_capture(capture);
    auto runs = sound_runs(out, 2, 4096);
    ASSERT_EQ(runs.size(), 1u);
    auto [b, e] = runs[0];
    EXPECT_NEAR(static_cast<double>(e - b), 48000.0, 0.02 * 48000);
    // 1000 Hz at 48 kHz: 2000 sign changes a second, the same on both channels.
    int crossings = 0;
    for (std::size_t f = b + 4800; f + 1 < b + 43200; ++f) {
        EXPECT_EQ(out[f * 2], out[f * 2 + 1]);
        if ((out[f * 2] < 0) != (out[f * 2 + 2] < 0)) ++crossings;
    }
    EXPECT_NEAR(crossings, 2 * 1000 * 0.8, 4);
}

TEST_F(EngineTest, SleepTimerOfZeroPausesAtTheNextIdlePass) {
    start();
    send(cmd::PlayTracks{true, 0, {track("A", {.secs = 60})}});
    auto playing = wait_state("playing", "A");
    ASSERT_TRUE(playing);
    send(cmd::SetSleepTimer{0});
    auto paused = wait_state("paused", "A", *playing);
    ASSERT_TRUE(paused);
    auto fired = log.wait_for_name(kEventSleepTimerFired, *paused);
    ASSERT_TRUE(fired);
    EXPECT_EQ(log.all()[*fired].payload, "null");
    EXPECT_EQ(snap().status, PlayerStatus::Paused);
    // One-shot; a cancelled timer never fires.
    send(cmd::Play{});
    send(cmd::SetSleepTimer{0});
    send(cmd::CancelSleepTimer{});
    ASSERT_TRUE(wait_state("playing", "A", *fired));
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // idle passes that must not fire
    std::size_t fired_count = 0;
    for (const auto& e : log.all())
        fired_count += e.name == kEventSleepTimerFired;
    EXPECT_EQ(fired_count, 1u);
    EXPECT_EQ(snap().status, PlayerStatus::Playing);
}

} // namespace
} // namespace cadenza::test
