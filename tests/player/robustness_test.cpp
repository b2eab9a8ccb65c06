// Bad input and a failing output: the engine keeps going and says so through the
// status, never by crashing or hanging.

#include "engine_fixture.hpp"

#include <fstream>
#include <map>

namespace cadenza::test {
namespace {

void overwrite(const std::filesystem::path& p, std::size_t offset, std::size_t n) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    for (std::size_t i = 0; i < n; ++i)
        f.put(static_cast<char>((i * 73 + 11) & 0xff));
}

TEST_F(EngineTest, FilesThatCannotBeOpenedStopOnTheirEntry) {
    start();
    auto gone = track("gone", {.secs = 0.3});
    std::filesystem::remove(gone.path);
    auto text = track("text", {.secs = 0.3});
    write_file(text.path, std::string(20000, 'x'));
    auto wav = track("wav", {.secs = 0.3});
    ASSERT_EQ(
        std::system(("sox -q -n -r 44100 -c 2 -b 16 -t wav '" + wav.path + "' synth 0.3 sine 440").c_str()),
        0);
    auto good = track("good", {.secs = 0.3});

    send(cmd::PlayTracks{true, 0, {gone, text, wav, good}});
    for (const char* id : {"gone", "text"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(wait_state("stopped", id));
        auto s = snap();
        EXPECT_EQ(s.current_track->id, id);
        EXPECT_EQ(s.position_secs, 0.0);
        EXPECT_DOUBLE_EQ(s.duration_secs, 0.3);
        // The engine does not skip by itself; Play over the failed entry lets the
        // next tick move on.
        send(cmd::Play{});
    }
    // A WAV file named .mp3 is decoded as what it holds.
    ASSERT_TRUE(wait_state("playing", "wav"));
    ASSERT_TRUE(wait_state("playing", "good"));
    ASSERT_TRUE(wait_state("stopped", "-"));
}

TEST_F(EngineTest, DamagedFilesPlayWhatTheyCan) {
    start();
    auto truncated = track("truncated", {.secs = 2});
    std::filesystem::resize_file(truncated.path, std::filesystem::file_size(truncated.path) / 2);
    auto corrupt = track("corrupt", {.secs = 2});
    overwrite(corrupt.path, std::filesystem::file_size(corrupt.path) / 2, 3000);
    auto lying = track("lying", {.secs = 1}, 600.0); // the record claims ten minutes
    auto no_header = track("noheader", {.secs = 1.5, .lame_args = "-t --cbr -b 96"});

    send(cmd::PlayTracks{true, 0, {truncated, corrupt, lying, no_header}});
    ASSERT_TRUE(wait_state("playing", "truncated"));
    ASSERT_TRUE(wait_state("playing", "corrupt"));
    auto lying_at = wait_state("playing", "lying");
    ASSERT_TRUE(lying_at);
    EXPECT_EQ(payload(log.all()[*lying_at])["durationSecs"].GetDouble(), 600.0);
    // Seeking past the real end of a file that claims to be longer ends the track.
    send(cmd::Seek{500.0});
    auto next = wait_state("playing", "noheader");
    ASSERT_TRUE(next);
    // Without an Info header the decoder's length is made exact: a seek past the
    // end stops where decoding ends, not at an estimate.
    auto ref = decode_reference(no_header.path);
    double exact_end = static_cast<double>(ref.samples.size() / ref.channels) / ref.rate;
    send(cmd::Pause{});
    send(cmd::Seek{1e12});
    ASSERT_TRUE(log.wait_for(
        [&](const RecordedEvent& e) {
            return e.name == kEventStateChanged && payload(e)["positionSecs"].GetDouble() == exact_end;
        },
        *next));
    send(cmd::Play{});
    ASSERT_TRUE(wait_state("stopped", "-"));

    auto out = read_capture(capture);
    for (float x : out)
        ASSERT_TRUE(std::isfinite(x) && std::fabs(x) <= 1.0f);
}

TEST_F(EngineTest, ACommandFloodDoesNotStarveTheEndOfTrackOrTicks) {
    start();
    auto a = track("A", {.secs = 10});
    auto b = track("B", {.secs = 60});
    send(cmd::PlayTracks{true, 0, {a, b}});
    ASSERT_TRUE(wait_state("playing", "A"));
    // Volume changes every 50 ms, as a dragged slider sends them, for at least 2
    // seconds while track A (under a second at the disk driver's pace) runs out,
    // and on until the ticks and the move to B came through the flood.
    std::size_t ticks = 0;
    int sent = 0;
    auto ticks_and_b = [&] {
        ticks = 0;
        for (const auto& e : log.all())
            ticks += e.name == kEventPositionTick;
        auto now = snap();
        return ticks >= 4 && now.current_track && now.current_track->id == "B";
    };
    wait_until(
        [&] {
            send(cmd::SetVolume{0.5f + 0.01f * static_cast<float>(sent % 10)});
            return ++sent >= 40 && ticks_and_b();
        },
        kHangGuard, std::chrono::milliseconds(50));
    EXPECT_GE(ticks, 4u);
    auto now = snap();
    ASSERT_TRUE(now.current_track);
    EXPECT_EQ(now.current_track->id, "B");
}

TEST_F(EngineTest, ARunOfTracksShorterThanATickPlaysThroughWithoutAReopen) {
    start();
    // Each entry ends before the next idle pass, so every pass finds a new track at
    // position 0: for the 24 entries (about 6 s) the position never moves.
    auto tiny = track("tiny", {.secs = 0.02});
    std::vector<QueueItem> items;
    for (int i = 0; i < 24; ++i) {
        items.push_back(tiny);
        items.back().id = "t" + std::to_string(i);
    }
    send(cmd::PlayTracks{true, 0, items});
    ASSERT_TRUE(wait_state("stopped", "-", 0, std::chrono::seconds(30)));

    std::map<std::string, int> started;
    for (const auto& e : log.all())
        if (e.name == kEventStateChanged && status_of(e) == "playing") ++started[current_of(e)];
    EXPECT_EQ(started.size(), items.size());
    for (const auto& [id, n] : started)
        EXPECT_EQ(n, 1) << id << " was restarted";
    std::lock_guard lock(control->mutex);
    EXPECT_EQ(control->opens, std::vector<bool>{false}) << "the output was reopened";
}

TEST_F(EngineTest, ReopensTheRealOutputAndResumesWherePlaybackWas) {
    start();
    auto sweep = track("S", {.secs = 30, .synth = "sine 200-3000", .amplitude = 0.5});
    send(cmd::SetVolume{1.0f});
    send(cmd::PlayTracks{true, 0, {sweep}});
    ASSERT_TRUE(log.wait_for([&](const RecordedEvent& e) {
        return e.name == kEventPositionTick && payload(e)["positionSecs"].GetDouble() > 2.0;
    }));
    send(cmd::Pause{});
    auto paused = wait_state("paused", "S");
    ASSERT_TRUE(paused);
    double p = snap().position_secs;
    ASSERT_GT(p, 2.0);

    std::size_t before = count();
    {
        std::lock_guard lock(control->mutex);
        control->failed->store(true); // what the backend does when the stream breaks
    }
    // The reopen announces the state it restored: still paused, at the same place.
    auto restored = wait_state("paused", "S", before);
    ASSERT_TRUE(restored);
    EXPECT_EQ(payload(log.all()[*restored])["positionSecs"].GetDouble(), p);
    {
        std::lock_guard lock(control->mutex);
        EXPECT_EQ(control->opens, (std::vector<bool>{false, true}));
    }
    // The new device (the disk file starts afresh) plays on from p, sample-exact:
    // played until the position is well past p, so that the capture holds more
    // than the stretch compared.
    send(cmd::Play{});
    ASSERT_TRUE(log.wait_for(
        [&](const RecordedEvent& e) {
            return e.name == kEventPositionTick && payload(e)["positionSecs"].GetDouble() > p + 0.5;
        },
        *restored + 1));
    send(cmd::Pause{});
    ASSERT_TRUE(wait_state("paused", "S", *restored + 1));
    auto out = read_capture(capture);
    auto runs = sound_runs(out, 2, 4096);
    ASSERT_FALSE(runs.empty());
    auto ref = decode_reference(sweep.path);
    std::size_t begin = runs.front().begin * 2;
    auto want = static_cast<std::size_t>(std::llround(p * 44100)) * 2;
    float worst = 0;
    for (std::size_t i = 0; i < 4096; ++i)
        worst = std::max(worst, std::fabs(out[begin + i] - ref.samples[want + i]));
    EXPECT_LT(worst, 1e-4);
}

TEST_F(EngineTest, DeviceChangeReopensAndARefusedReopenKeepsPlaying) {
    {
        std::lock_guard lock(control->mutex);
        control->name = std::optional<std::string>("Altoparlanti");
    }
    start();
    send(cmd::PlayTracks{true, 0, {track("A", {.secs = 90})}});
    ASSERT_TRUE(wait_state("playing", "A"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    {
        std::lock_guard lock(control->mutex);
        EXPECT_EQ(control->opens.size(), 1u); // the same name triggers nothing
        control->name = std::optional<std::string>("Cuffie USB");
        control->refuse_opens = true;
    }
    // The device check (once a second) sees the change and asks for one reopen,
    // which is refused; the hold-off then keeps it from asking again for 5 s.
    wait_until([&] {
        std::lock_guard lock(control->mutex);
        return control->attempts >= 2;
    });
    std::size_t before = count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard lock(control->mutex);
        EXPECT_EQ(control->opens.size(), 1u);
        EXPECT_EQ(control->attempts, 2); // the change asked for one reopen, then the hold-off
    }
    // The old output was kept: ticks keep coming and the position moves.
    auto tick_after = [&](std::size_t from, double past) {
        return log.wait_for(
            [&](const RecordedEvent& e) {
                return e.name == kEventPositionTick && payload(e)["positionSecs"].GetDouble() > past;
            },
            from);
    };
    auto first = tick_after(before, -1.0);
    ASSERT_TRUE(first);
    const double first_at = payload(log.all()[*first])["positionSecs"].GetDouble();
    EXPECT_TRUE(tick_after(*first + 1, first_at)) << "the position stayed at " << first_at;
    EXPECT_EQ(snap().status, PlayerStatus::Playing);
}

// The engine chooses its output rate from the scan cache at start; a cache whose
// rates no MP3 can have (damaged, or written by hand) must not leave it silent.
TEST(EngineStart, AbsurdRatesInTheScanCacheDoNotSilenceTheEngine) {
    TempDir tone;
    make_mp3(tone / "a.mp3", {.secs = 60});
    for (const char* rate : {"7", "2147483648", "4294967295"}) {
        SCOPED_TRACE(rate);
        TempAppDirs dirs;
        const auto music = dirs.root.path() / "musica";
        std::filesystem::create_directories(music);
        std::filesystem::copy_file(tone / "a.mp3", music / "a.mp3");
        write_file(dirs.data_dir() / "settings.json", R"({"music_folder":")" + music.string() + "\"}");
        std::string entries;
        for (const char* id : {"x.mp3", "y.mp3", "z.mp3"})
            entries +=
                std::string(entries.empty() ? "" : ",") + "\"" + id +
                R"(":{"mtime":1,"size":2,"track":{"id":"x","title":"x","artist":"","durationSecs":1.0,)" +
                R"("sampleRate":)" + rate + "}}";
        write_file(dirs.data_dir() / "scan_cache.json", R"({"entries":{)" + entries + "}}");

        Headless h(std::map<std::string, std::string>{
            {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/dev/null"}, {"SDL_DISKAUDIODELAY", "4"}});
        ASSERT_EQ(h.call("scan_library")["ok"].Size(), 1u);
        auto played =
            h.call("player_play_tracks", R"({"trackIds":["a.mp3"],"startIndex":0,"shuffle":false})");
        ASSERT_TRUE(played.HasMember("ok")) << to_json_text(played);
        // The track plays on: its position passes one second.
        std::string last;
        const bool moving = wait_until([&] {
            auto snap = h.call("player_get_snapshot");
            last = to_json_text(snap["ok"]);
            return as_view(snap["ok"]["status"]) == "playing" && snap["ok"]["positionSecs"].GetDouble() > 1.0;
        });
        EXPECT_TRUE(moving) << last;
        h.close_input();
        EXPECT_EQ(h.wait(), 0);
    }
}

} // namespace
} // namespace cadenza::test
