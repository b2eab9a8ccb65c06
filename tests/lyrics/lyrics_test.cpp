/*
 * Sends lyrics commands to the app while a local server plays the lyrics service, then checks the
 * answer, the requests made and what was stored. A lookup goes to the cache first, then to the
 * exact address, then to the search, and its outcome is kept in memory and on disk, even when
 * there are no lyrics. The fixture's tests share one app, server and data folder within a test,
 * and a reply set on the server stays until another replaces it. The last tests work on the cache
 * file and the rounding of durations without the server.
 */
#include "support/server_fixture.hpp"

#include "lyrics/cache.hpp"
#include "lyrics/provider.hpp"

namespace cadenza::test {
namespace {

namespace fs = std::filesystem;

// A fake LRCLIB on loopback answering the documented shapes.
struct LyricsTest : NetFixture {
    // The state is read from the data folder here, before the test body runs. A test that writes
    // the cache file itself has to load the state again to see it.
    LyricsTest() { t.app->lyrics = load_lyrics_state(); }

    // A null pointer becomes a JSON null under its key, which differs from an empty or blank text.
    // The other members are fixed, as the tests vary only the texts and the instrumental flag.
    static std::string record(const char* plain, const char* synced, bool instrumental = false) {
        JsonOut out;
        out.begin_object().member("id", 1).member("trackName", "T").member("artistName", "A");
        out.key("plainLyrics");
        plain ? out.value(plain) : out.null();
        out.key("syncedLyrics");
        synced ? out.value(synced) : out.null();
        out.member("instrumental", instrumental).member("duration", 215).end_object();
        return out.take();
    }
    static constexpr const char* kNotFound = R"({"code":404,"name":"TrackNotFound","message":"x"})";

    // Title and artist are the same for each id, so only the id separates one cache entry from
    // another. The default duration ends in a half to exercise the rounding, and the artist holds
    // an ampersand to exercise the escaping in the query.
    CommandReply lyrics(const std::string& id, double duration = 215.5) {
        JsonOut a;
        a.begin_object()
            .member("trackId", id)
            .member("title", "Nel blu dipinto di blu")
            .member("artist", "Dom & Co")
            .member("durationSecs", duration)
            .end_object();
        return call("get_lyrics", a.take());
    }
    fs::path cache_file() { return dirs.data_dir() / "lyrics_cache.json"; }
};

TEST_F(LyricsTest, ExactLookupAnswersAndIsCachedInMemoryAndOnDisk) {
    server.on("GET", "/api/get", Reply{.body = record("la la", "[00:01.00] la la")});
    const char* expected = R"({"plain":"la la","synced":"[00:01.00] la la","synced_checked":true})";
    EXPECT_EQ(ok_of(lyrics("t1")), expected);
    auto r = server.requests().at(0);
    // Spaces become plus signs, and the ampersand becomes %26, since a bare one would end the
    // artist parameter. The duration 215.5 is sent as 216.
    EXPECT_EQ(r.target, "/api/get?track_name=Nel+blu+dipinto+di+blu&artist_name=Dom+%26+Co&duration=216");
    EXPECT_EQ(r.header("User-Agent"), "Cadenza/1.0 (+https://cadenza.example)");
    // The second call must be answered from the cache, so the server's count stays at one.
    EXPECT_EQ(ok_of(lyrics("t1")), expected);
    EXPECT_EQ(server.count(), 1u);
    // The file is complete by the time the command has answered, and it matches the cache in
    // memory byte for byte.
    EXPECT_EQ(read_file(cache_file()), lyrics_cache_to_json(t.app->lyrics->cache));
    EXPECT_EQ(load_lyrics_cache(cache_file()).at("t1"), (Lyrics{"la la", "[00:01.00] la la", true}));
}

TEST_F(LyricsTest, SearchFallbackPrefersSyncedThenFirstUsable) {
    struct Case {
        std::string exact_body;
        int exact_status;
        std::string search_body;
        const char* expected;
    };
    // In the first case the third record wins because it alone has synced text; without any, as in
    // the second, the first record that is not blank wins. Records marked instrumental are passed
    // over even when they carry text. An empty body, a wrong type or a search answer that is no
    // array counts as nothing found, not as an error.
    const Case cases[] = {
        {kNotFound, 404,
         "[" + record("a", nullptr) + "," + record("b", nullptr) + "," + record("c", "[00:01]c") + "]",
         R"({"plain":"c","synced":"[00:01]c","synced_checked":true})"},
        {"", 200,
         "[" + record(" \n", nullptr) + "," + record("b", nullptr) + "," + record("c", nullptr) + "]",
         R"({"plain":"b","synced":null,"synced_checked":true})"},
        {record("x", "[00:01]x", true), 200, "[" + record("y", nullptr, true) + "]", "null"},
        {record("  ", "\n\t", false), 200, "[]", "null"},
        {kNotFound, 404, R"([{"plainLyrics":5}])", "null"},
        {kNotFound, 404, R"({"plainLyrics":"not an array"})", "null"},
    };
    int n = 0;
    for (const auto& c : cases) {
        server.on("GET", "/api/get", Reply{.status = c.exact_status, .body = c.exact_body});
        server.on("GET", "/api/search", Reply{.body = c.search_body});
        // A fresh id for each case, or the cache would answer with the result of the case before.
        const std::string id = "case" + std::to_string(n++);
        EXPECT_EQ(ok_of(lyrics(id)), c.expected) << id;
        // The last request is the search in each case, so a 200 from the exact address does not
        // end the lookup unless its record is usable.
        EXPECT_TRUE(server.requests().back().target.starts_with("/api/search?track_name=Nel+blu")) << id;
    }
    // "No lyrics" is cached too: asking again sends nothing.
    const size_t before = server.count();
    EXPECT_EQ(ok_of(lyrics("case2")), "null");
    EXPECT_EQ(server.count(), before);
}

TEST_F(LyricsTest, NetworkFailureIsReportedAndNotCached) {
    // Nothing is expected to listen on this port, so the connection itself fails.
    t.app->config.lrclib_url = "http://127.0.0.1:1";
    EXPECT_TRUE(error_of(lyrics("t9")).starts_with("errore di rete: "));
    // A failed connection says nothing about whether lyrics exist. Storing it as "no lyrics" would
    // keep later calls from asking again.
    EXPECT_EQ(t.app->lyrics->cache.count("t9"), 0u);
    EXPECT_FALSE(fs::exists(cache_file()));

    t.app->config.lrclib_url = server.url();
    // The reply is held back for 30 seconds, so the limit of 300 ms runs out first and the timeout
    // is reported as a network error too.
    t.app->config.lyrics_timeout = std::chrono::milliseconds(300);
    server.on("GET", "/api/get", Reply{.body = record("a", nullptr), .delay = std::chrono::seconds(30)});
    EXPECT_TRUE(error_of(lyrics("t9")).starts_with("errore di rete: "));
}

TEST_F(LyricsTest, OlderLayoutIsReadThenUpgradedOnFirstLookup) {
    // In the older layout an entry is a bare string or null instead of an object. A string says
    // nothing about synced lyrics and needs one more lookup, while null already settles that there
    // are none.
    write_file(cache_file(), R"({"entries":{"old":"testo vecchio","none":null}})");
    t.app->lyrics = load_lyrics_state();
    server.on("GET", "/api/get", Reply{.body = record("nuovo", "[00:02]nuovo")});
    EXPECT_EQ(ok_of(lyrics("none")), "null");
    EXPECT_EQ(server.count(), 0u);
    EXPECT_EQ(ok_of(lyrics("old")), R"({"plain":"nuovo","synced":"[00:02]nuovo","synced_checked":true})");
    EXPECT_EQ(server.count(), 1u);
    // The whole file is now in the newer layout. The looked-up entry comes last although it was
    // first before, because storing an entry again makes it the newest.
    EXPECT_EQ(read_file(cache_file()), R"({
  "entries": {
    "none": null,
    "old": {
      "plain": "nuovo",
      "synced": "[00:02]nuovo",
      "synced_checked": true
    }
  }
})");
}

TEST_F(LyricsTest, OlderLayoutKeepsItsLyricsUnlessTheLookupFindsBetter) {
    // Each entry of the older layout is looked up once; what the lookup finds
    // decides what the entry holds afterwards.
    struct Case {
        const char* id;
        std::string exact;
        int exact_status;
        std::string search;
        const char* expected;
    };
    // A reply that is not JSON behaves here like an empty result, so the old text is kept and
    // marked as checked. That mark is what stops further lookups.
    const Case cases[] = {
        // Nothing anywhere: the old plain lyrics stay, now marked as checked.
        {"nothing", kNotFound, 404, "[]", R"({"plain":"vecchio 1","synced":null,"synced_checked":true})"},
        {"instrumental", record("x", nullptr, true), 200, "[" + record("y", nullptr, true) + "]",
         R"({"plain":"vecchio 2","synced":null,"synced_checked":true})"},
        {"broken", "not json", 200, "{}", R"({"plain":"vecchio 3","synced":null,"synced_checked":true})"},
        // Lyrics found, even plain ones only: they replace the old text.
        {"plain", kNotFound, 404, "[" + record("nuovo", nullptr) + "]",
         R"({"plain":"nuovo","synced":null,"synced_checked":true})"},
        {"synced", record(nullptr, "[00:01]nuovo"), 200, "[]",
         R"({"plain":null,"synced":"[00:01]nuovo","synced_checked":true})"},
    };
    // Each entry has a text of its own, so an answer taken from the wrong entry would be noticed.
    write_file(cache_file(), R"({"entries":{"nothing":"vecchio 1","instrumental":"vecchio 2",)"
                             R"("broken":"vecchio 3","plain":"vecchio 4","synced":"vecchio 5"}})");
    t.app->lyrics = load_lyrics_state();
    for (const auto& c : cases) {
        server.on("GET", "/api/get", Reply{.status = c.exact_status, .body = c.exact});
        server.on("GET", "/api/search", Reply{.body = c.search});
        const size_t before = server.count();
        EXPECT_EQ(ok_of(lyrics(c.id)), c.expected) << c.id;
        // Only a minimum is checked because the number differs: synced lyrics from the exact
        // address need one request, a fallback to the search needs two.
        EXPECT_GT(server.count(), before) << c.id;
    }
    // Every entry is settled: neither this run nor the next one asks again.
    const size_t asked = server.count();
    // Loading again drops what is in memory, so the answers below can only come from the file.
    t.app->lyrics = load_lyrics_state();
    for (const auto& c : cases)
        EXPECT_EQ(ok_of(lyrics(c.id)), c.expected) << c.id;
    EXPECT_EQ(server.count(), asked);
}

TEST_F(LyricsTest, OversizedLyricsAreTreatedAsMissing) {
    // One byte over the limit, the smallest text that must be refused.
    const std::string huge(kMaxLyricsTextBytes + 1, 'x');
    struct Case {
        std::string exact;
        std::string search;
        const char* expected;
    };
    // The limit applies to each text, not to the record: a record stays usable as long as one of
    // its texts fits. When none fits in either reply, the answer is null, as if nothing had been
    // found.
    const Case cases[] = {
        // One text too long: the other one is still shown.
        {record(huge.c_str(), "[00:01]ok"), "[]",
         R"({"plain":null,"synced":"[00:01]ok","synced_checked":true})"},
        // Both too long: the search goes on to the next record.
        {record(huge.c_str(), huge.c_str()),
         "[" + record(huge.c_str(), nullptr) + "," + record("ok", nullptr) + "]",
         R"({"plain":"ok","synced":null,"synced_checked":true})"},
        {record(huge.c_str(), nullptr), "[" + record(nullptr, huge.c_str()) + "]", "null"},
    };
    int n = 0;
    for (const auto& c : cases) {
        server.on("GET", "/api/get", Reply{.body = c.exact});
        server.on("GET", "/api/search", Reply{.body = c.search});
        EXPECT_EQ(ok_of(lyrics("big" + std::to_string(n++))), c.expected);
    }
    // The file stays small because the refused texts were never written to it.
    EXPECT_LT(fs::file_size(cache_file()), 4096u);
}

TEST_F(LyricsTest, CacheDropsItsOldestEntriesBeyondItsBound) {
    // The total is 32,768 bytes. Six verses of 5,000 bytes make 30,000 and a seventh would make
    // 35,000, so at most six entries can stay, fewer if the rest of their JSON takes too much
    // room.
    t.app->lyrics->cache.set_limits({.max_entry_bytes = 8 * 1024, .max_bytes = 32 * 1024});
    const std::string verse(5000, 'l');
    server.on("GET", "/api/get", Reply{.body = record(verse.c_str(), nullptr)});
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(lyrics("t" + std::to_string(i))) << i;
    EXPECT_EQ(server.count(), 20u);
    // The file holds only the newest entries and stays within the bound.
    EXPECT_LE(fs::file_size(cache_file()), 32u * 1024);
    auto on_disk = load_lyrics_cache(cache_file());
    // Memory and file are trimmed alike; otherwise entries dropped from one would return from the
    // other after a restart.
    EXPECT_EQ(on_disk.size(), t.app->lyrics->cache.size());
    EXPECT_GE(on_disk.size(), 5u);
    EXPECT_EQ(on_disk.count("t19"), 1u);
    EXPECT_EQ(on_disk.count("t0"), 0u);
    // The newest entry is still held and causes no request.
    ASSERT_TRUE(lyrics("t19"));
    EXPECT_EQ(server.count(), 20u);
    ASSERT_TRUE(lyrics("t0")); // dropped: asked again
    EXPECT_EQ(server.count(), 21u);

    // An answer bigger than one entry may be is shown but not kept.
    const std::string long_verse(9000, 'l');
    // 9,000 bytes is over the 8,192 allowed for one entry, though it would fit within the total.
    server.on("GET", "/api/get", Reply{.body = record(long_verse.c_str(), nullptr)});
    EXPECT_EQ(ok_of(lyrics("long")),
              R"({"plain":")" + long_verse + R"(","synced":null,"synced_checked":true})");
    EXPECT_EQ(t.app->lyrics->cache.count("long"), 0u);
    EXPECT_EQ(load_lyrics_cache(cache_file()).count("long"), 0u);
}

TEST(LyricsCacheFile, OversizedFileKeepsItsNewestEntriesWithinTheBound) {
    // A file grown by an earlier version without a bound: 12 MB of 100 KB entries.
    TempDir dir;
    // Both limits are lifted so that the cache can grow past the default bound and be saved that
    // way.
    LyricsCache big({.max_entry_bytes = SIZE_MAX, .max_bytes = SIZE_MAX});
    for (int i = 0; i < 120; ++i)
        big.put("t" + std::to_string(i), Lyrics{std::string(100'000, 'a' + i % 26), std::nullopt, true});
    // Stored almost last, so when it is missing after loading, the cause is its size and not its
    // age.
    big.put("too-big", Lyrics{std::string(600'000, 'z'), std::nullopt, true});
    big.put("t0", std::nullopt); // stored again: now the newest
    ASSERT_TRUE(save_lyrics_cache(big, dir / "lyrics_cache.json"));
    ASSERT_GT(fs::file_size(dir / "lyrics_cache.json"), 12'000'000u);

    // Loading applies the default limits, whatever limits the cache had when it was saved.
    auto c = load_lyrics_cache(dir / "lyrics_cache.json");
    EXPECT_LE(c.bytes(), LyricsCache::Limits{}.max_bytes);
    // The lower bound shows that no more is dropped than needed: entries take about 100,000 bytes,
    // so the total must end up close to the limit.
    EXPECT_GT(c.bytes(), LyricsCache::Limits{}.max_bytes - 200'000);
    EXPECT_EQ(c.count("too-big"), 0u);
    // This entry is present and holds "no lyrics", which is not the same as a missing key. It
    // survives only because storing it again moved it to the end.
    EXPECT_EQ(c.at("t0"), std::nullopt);
    EXPECT_EQ(c.at("t119")->plain->size(), 100'000u);
    // With t0 moved to the end, t1 is the oldest entry and the first to go.
    EXPECT_EQ(c.count("t1"), 0u);
    // Saved again, the file is the bounded cache in the same order.
    ASSERT_TRUE(save_lyrics_cache(c, dir / "lyrics_cache.json"));
    EXPECT_LE(fs::file_size(dir / "lyrics_cache.json"), LyricsCache::Limits{}.max_bytes);
    EXPECT_EQ(read_file(dir / "lyrics_cache.json"),
              lyrics_cache_to_json(load_lyrics_cache(dir / "lyrics_cache.json")));
}

TEST(LyricsCacheFile, DamagedFilesReadAsEmpty) {
    TempDir dir;
    // One bad value empties the whole cache, even beside a valid entry. A repeated key is refused
    // even when both values are equal.
    const char* texts[] = {"",
                           "{",
                           R"({"entries":[]})",
                           R"({"entries":{"a":5}})",
                           R"({"entries":{"a":"x","b":{}}})",
                           R"({"entries":{"a":null,"a":null}})",
                           R"({"other":{}})"};
    for (const char* text : texts) {
        write_file(dir / "lyrics_cache.json", text);
        EXPECT_TRUE(load_lyrics_cache(dir / "lyrics_cache.json").empty()) << text;
    }
    write_file(dir / "lyrics_cache.json", R"({"entries":{"a":{"plain":"p"},"b":null}})");
    auto c = load_lyrics_cache(dir / "lyrics_cache.json");
    // An object may leave out its synced text and its mark. The mark then reads as false, so the
    // entry is not yet taken as checked.
    EXPECT_EQ(c.at("a"), (Lyrics{"p", std::nullopt, false}));
    EXPECT_EQ(c.at("b"), std::nullopt);
}

// The values tell this rule from its neighbours: rounding halves to even would turn 0.5 into 0,
// and adding a half and rounding down would turn -0.5 into 0 instead of -1.
TEST(LyricsDuration, RoundsHalvesAwayFromZero) {
    EXPECT_EQ(lyrics_duration(215.5), 216);
    EXPECT_EQ(lyrics_duration(215.4), 215);
    EXPECT_EQ(lyrics_duration(0.5), 1);
    EXPECT_EQ(lyrics_duration(-0.5), -1);
}

} // namespace
} // namespace cadenza::test
