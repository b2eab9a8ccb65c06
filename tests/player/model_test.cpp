// The pure pieces of the player: JSON forms, the limiter curve, the output rate
// taken from the scan cache, the watchdog's decisions and the shuffle.

#include "player/decoder.hpp"
#include "player/engine.hpp"
#include "player/limiter.hpp"
#include "player/queue.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace cadenza {
namespace {

// Calls the player's free functions directly with hand-made input and compares the results with
// written-out values, without starting an engine. Outside facts are supplied by the tests: the
// scan cache is a file in a temporary directory, and the watchdog gets clock readings, device name
// and position from a scripted list of passes. Its state carries over from pass to pass within a
// scenario, so their order matters. The shuffle is random and is judged by statistics over many
// runs.
TEST(PlayerModel, JsonForms) {
    EXPECT_EQ(snapshot_json(PlayerSnapshot{}),
              R"({"status":"stopped","currentTrack":null,"positionSecs":0.0,"durationSecs":0.0,)"
              R"("volume":1.0,"queue":[],"currentIndex":null})");

    QueueItem a{"a/b.mp3", "Titolo", "Artista", 61.5, std::nullopt, false, "/music/a/b.mp3"};
    QueueItem b{"c.mp3", "T", "A", 3.0, "/covers/x.jpg", true, "/secret/c.mp3"};
    PlayerSnapshot s;
    s.status = PlayerStatus::Paused;
    s.current_track = b;
    // JSON has no form for NaN or infinity, so the state event must write both as null; printed as
    // they are, they would make the whole text invalid.
    s.position_secs = NAN;
    s.duration_secs = INFINITY;
    // 0.8f widened to double is about 0.800000012, yet the expected text is 0.8, so the volume has
    // to be written with a float's precision.
    s.volume = 0.8f;
    s.queue = {a, b};
    s.current_index = 1;
    const char* item_a = R"({"id":"a/b.mp3","title":"Titolo","artist":"Artista","durationSecs":61.5,)"
                         R"("cover":null,"manual":false})";
    const char* item_b =
        R"({"id":"c.mp3","title":"T","artist":"A","durationSecs":3.0,"cover":"/covers/x.jpg","manual":true})";
    EXPECT_EQ(queue_item_json(a), item_a);
    EXPECT_EQ(state_event_json(s), std::string(R"({"status":"paused","currentTrack":)") + item_b +
                                       R"(,"positionSecs":null,"durationSecs":null,"volume":0.8})");
    EXPECT_EQ(queue_event_json(s),
              std::string(R"({"queue":[)") + item_a + "," + item_b + R"(],"currentIndex":1})");
    // Paths on disk must not leave the player: a is in the queue with a path under /music.
    EXPECT_EQ(snapshot_json(s).find("/music"), std::string::npos);
    EXPECT_EQ(position_tick_json(12.25), R"({"positionSecs":12.25})");
}

TEST(PlayerModel, SoftLimiterCurve) {
    // Input up to 0.85 passes unchanged, and beyond it the curve flattens: 1.0 lies 0.15 above the
    // knee but comes out only 0.022336 above it. Negative input mirrors positive.
    struct {
        float in, out;
    } cases[] = {{0.5f, 0.5f},        {0.85f, 0.85f},    {-0.85f, -0.85f}, {1.0f, 0.872336f},
                 {-1.0f, -0.872336f}, {2.0f, 0.972663f}, {0.0f, 0.0f}};
    for (auto [in, out] : cases)
        EXPECT_NEAR(soft_limit(in), out, 1e-5) << in;
    for (float x : {5.0f, 50.0f, 1e30f, INFINITY}) {
        EXPECT_LE(soft_limit(x), 1.0f) << x;
        EXPECT_GT(soft_limit(x), 0.99f) << x;
        EXPECT_GE(soft_limit(-x), -1.0f) << x;
    }
    EXPECT_TRUE(std::isnan(soft_limit(NAN)));
    // Continuous at the knee.
    EXPECT_NEAR(soft_limit(0.85001f), 0.85f, 1e-5);
}

TEST(PlayerModel, PreferredRateFromTheScanCache) {
    test::TempDir dir;
    auto entry = [](const char* id, uint64_t rate) {
        return std::string("\"") + id + R"(":{"mtime":1,"size":2,"track":{"id":")" + id +
               R"(","title":"","artist":"","album":"","genre":"","year":null,"durationSecs":1.0,"cover":null,)"
               R"("sampleRate":)" +
               std::to_string(rate) + "}}";
    };
    struct {
        const char* name;
        std::optional<std::string> text;
        // Without a usable rate the answer is 44100, otherwise the most frequent usable one.
        // Filtering comes before counting: 7 occurs twice, yet the single 22050 wins.
        uint32_t want;
    } cases[] = {
        {"missing", std::nullopt, 44100},
        {"empty", R"({"entries":{}})", 44100},
        {"unreadable", "{not json", 44100},
        {"mostly 48000",
         "{\"entries\":{" + entry("a", 48000) + "," + entry("b", 44100) + "," + entry("c", 48000) + "}}",
         48000},
        // Rates no MP3 stream has come only from a damaged or hand-made cache and
        // are not counted.
        {"only rates no MP3 has",
         "{\"entries\":{" + entry("a", 7) + "," + entry("b", 96000) + "," + entry("c", 0) + "}}", 44100},
        {"absurd rates outnumber a real one",
         "{\"entries\":{" + entry("a", 7) + "," + entry("b", 7) + "," + entry("c", 2147483648) + "," +
             entry("d", 4294967295) + "," + entry("e", 22050) + "}}",
         22050},
        {"every MP3 rate counts", "{\"entries\":{" + entry("a", 8000) + "}}", 8000},
    };
    for (const auto& c : cases) {
        auto path = dir / (std::string(c.name) + ".json");
        if (c.text) test::write_file(path, *c.text);
        EXPECT_EQ(preferred_rate(path), c.want) << c.name;
    }
}

// One watchdog scenario: a sequence of passes at given seconds after start.
struct Pass {
    double at;
    bool failed;
    std::optional<std::string> name;
    PlayerStatus status;
    double position;
    bool reopen;           // expected answer
    bool reopened = false; // the engine reopened after this pass (sets the hold-off)
    uint64_t track = 1;    // which loaded track is current
};

// Tracks shorter than an idle pass, one after another: every pass sees a new track
// at position 0 for `secs`, then the last one stays at 0.
std::vector<Pass> short_tracks_then_stuck(double secs) {
    std::vector<Pass> passes;
    uint64_t track = 1;
    // With secs = 6.0 the loop makes 24 passes on tracks 1 to 24 and leaves track at 25. The two
    // passes after it use track - 1, which is 24 again, so the position now stands still on one
    // track.
    for (double at = 0.25; at <= secs; at += 0.25)
        passes.push_back({at, false, "Altoparlanti", PlayerStatus::Playing, 0.0, false, false, track++});
    passes.push_back(
        {secs + 2.9, false, "Altoparlanti", PlayerStatus::Playing, 0.0, false, false, track - 1});
    // The stall clock starts with the last new track: 2.9 s later is still allowed, 3.1 s is a
    // stall.
    passes.push_back({secs + 3.1, false, "Altoparlanti", PlayerStatus::Playing, 0.0, true, false, track - 1});
    return passes;
}

TEST(PlayerWatchdog, DecidesWhenToReopen) {
    using S = PlayerStatus;
    const std::optional<std::string> dev = "Altoparlanti", other = "Cuffie", none = std::nullopt;
    // In the stall case the position creeps by 0.04 s in all, too little to count as movement. The
    // wait therefore runs from the pass at 0.25 s: 2.65 s at the third pass, 3.05 s at the last,
    // where a reopen is due.
    struct {
        const char* name;
        // In the hold-off case a reopen at 0.25 s silences even a standing error flag: 5.0 s is
        // 4.75 s later and too early, 5.3 s is 5.05 s later and allowed.
        std::vector<Pass> passes;
    } cases[] = {
        {"quiet device and moving position",
         {{0.25, false, dev, S::Playing, 0.0, false},
          {1.5, false, dev, S::Playing, 1.0, false},
          {3.0, false, dev, S::Playing, 2.0, false},
          {6.0, false, dev, S::Playing, 3.0, false}}},
        {"error flag", {{0.25, true, dev, S::Paused, 0.0, true}}},
        {"name change waits for the once-a-second check",
         {{0.5, false, other, S::Playing, 0.0, false}, {1.1, false, other, S::Playing, 0.5, true}}},
        {"device disappears", {{1.2, false, none, S::Stopped, 0.0, true}}},
        {"stall while playing",
         {{0.25, false, dev, S::Playing, 5.0, false},
          {2.0, false, dev, S::Playing, 5.02, false},
          {2.9, false, dev, S::Playing, 5.04, false},
          {3.3, false, dev, S::Playing, 5.04, true}}},
        {"no stall while paused",
         {{0.25, false, dev, S::Paused, 5.0, false}, {4.0, false, dev, S::Paused, 5.0, false}}},
        {"hold-off after a reopen",
         {{0.25, true, dev, S::Playing, 0.0, true, true},
          {2.0, true, other, S::Playing, 0.0, false},
          {5.0, true, other, S::Playing, 0.0, false},
          {5.3, true, other, S::Playing, 0.0, true}}},
        {"a run of very short tracks is no stall, a stuck one still is", short_tracks_then_stuck(6.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t0 = Clock::now();
        WatchdogState wd;
        wd.device_name = dev;
        // Starts the once-a-second period at t0, so a changed name goes unnoticed at 0.5 s and is
        // found at 1.1 s.
        wd.last_device_check = t0;
        for (const auto& p : c.passes) {
            auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(p.at));
            int reads = 0;
            bool got = watchdog_wants_reopen(
                wd, now, p.failed,
                [&] {
                    ++reads;
                    return p.name;
                },
                p.status, p.position, p.track);
            EXPECT_EQ(got, p.reopen) << "at " << p.at;
            EXPECT_LE(reads, 1);
            // The test does here what follows a reopen: the time starts the hold-off, and dropping
            // the mark keeps the wait before the reopen from counting towards a new stall.
            if (p.reopened) {
                wd.last_reopen = now;
                wd.stall_mark.reset();
            }
        }
    }
}

TEST(PlayerShuffle, IsUniform) {
    // 3 entries have 6 orders; 6000 shuffles put about 1000 in each.
    std::map<std::string, int> seen;
    for (int i = 0; i < 6000; ++i) {
        std::vector<QueueItem> items(3);
        items[0].id = "a", items[1].id = "b", items[2].id = "c";
        shuffle_items(items);
        seen[items[0].id + items[1].id + items[2].id]++;
    }
    // An order that never came up has no entry in the map and would add nothing to the sum below,
    // so all six must be there first.
    ASSERT_EQ(seen.size(), 6u);
    double chi2 = 0;
    for (auto& [order, count] : seen)
        chi2 += (count - 1000.0) * (count - 1000.0) / 1000.0;
    // Counts off by 50 in every order give 6 * 2.5 = 15 and pass; off by 70 they give 6 * 4.9 =
    // 29.4 and fail.
    EXPECT_LT(chi2, 25.0); // p < 0.0002 for 5 degrees of freedom
    std::vector<QueueItem> one(1);
    shuffle_items(one);
    EXPECT_EQ(one.size(), 1u);
}

TEST(PlayerChannels, MapsOntoTheOutputLayout) {
    const float stereo[] = {0.2f, 0.4f, -0.2f, 0.6f};
    const float mono[] = {0.3f, -0.1f};
    float out[8];
    map_channels(mono, 1, out, 2, 2);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0.3f, 0.3f, -0.1f, -0.1f}));
    map_channels(stereo, 2, out, 1, 2);
    EXPECT_FLOAT_EQ(out[0], 0.3f);
    EXPECT_FLOAT_EQ(out[1], 0.2f);
    // Extra output channels must be written as silence, not skipped: out still holds -0.1 at
    // positions 2 and 3 from the mono case.
    map_channels(stereo, 2, out, 4, 2);
    EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{0.2f, 0.4f, 0, 0, -0.2f, 0.6f, 0, 0}));
}

} // namespace
} // namespace cadenza
