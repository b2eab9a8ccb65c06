/*
 * Pins down the JSON text of a track record and of the scan cache file that stores such records by
 * key. Records go through the writer and back through the reader, so both sides must agree on key
 * names, defaults and nulls. The cache tests go through real files in a temporary folder: a save
 * must read back equal, and a file with a defect must read as empty instead of in part. The count
 * of sample rates is run on the same files as the cache loader, so the two cannot drift apart in
 * what they accept.
 */
#include "library/cache.hpp"
#include "library/track.hpp"

#include "support/temp.hpp"

#include <gtest/gtest.h>

namespace cadenza {
namespace {

// The sample rate differs from the reader's default of 44100, so a rate lost on the way would show
// up. The empty genre and the missing cover cover the two kinds of "nothing": an empty string and
// a null.
TrackDto sample_track() {
    TrackDto t;
    t.id = "Artista/Album/01 Canzone.mp3";
    t.title = "Canzone";
    t.artist = "Artista";
    t.album = "Album";
    t.genre = "";
    t.year = 1999;
    t.duration_secs = 184.256;
    t.cover = std::nullopt;
    t.sample_rate = 48000;
    return t;
}

// Passes a parse error on unchanged, so a caller sees one error type whether the text is not JSON
// or is JSON that makes no track.
Result<TrackDto> read_track(std::string_view json) {
    auto doc = parse_json(json);
    if (!doc) return fail(doc.error());
    return track_from_json(*doc);
}

// The whole text is compared, so the order of the keys counts as well as their values. An unset
// cover is still written, as null, and an empty genre as "".
TEST(TrackDto, CompactFormHasEveryKeyInOrderWithNulls) {
    EXPECT_EQ(tracks_to_json({sample_track()}),
              R"([{"id":"Artista/Album/01 Canzone.mp3","title":"Canzone","artist":"Artista","album":"Album",)"
              R"("genre":"","year":1999,"durationSecs":184.256,"cover":null,"sampleRate":48000}])");
    // The list reader gives the same record back.
    std::string one = tracks_to_json({sample_track()});
    auto doc = parse_json(one);
    ASSERT_TRUE(doc);
    auto list = tracks_from_json(*doc);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front(), sample_track());
}

// The input has its keys in another order than the writer's and one unknown key, and both are
// accepted. Left-out optional fields get defaults, while the table below covers required fields
// and wrong types.
TEST(TrackDto, ReaderDefaultsAndErrors) {
    auto t = read_track(R"({"durationSecs":3,"extra":[1,2],"artist":"","title":"T","id":"a.mp3"})");
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->id, "a.mp3");
    EXPECT_EQ(t->album, "");
    EXPECT_EQ(t->genre, "");
    EXPECT_EQ(t->year, std::nullopt);
    EXPECT_EQ(t->cover, std::nullopt);
    EXPECT_EQ(t->sample_rate, 44100u);
    EXPECT_EQ(t->duration_secs, 3.0);

    struct Case {
        const char* json;
        const char* error;
    };
    // A field with a default is still checked when it is present: the year may be null but not
    // negative, and the sample rate may be left out but not null. A repeated key is an error; the
    // last value does not win.
    const Case cases[] = {
        {R"({"id":"a","title":"t","artist":"x"})", "json error: missing field `durationSecs`"},
        {R"({"title":"t","artist":"x","durationSecs":1})", "json error: missing field `id`"},
        {R"({"id":"a","title":"t","durationSecs":1})", "json error: missing field `artist`"},
        {R"({"id":"a","title":"t","artist":"x","durationSecs":1,"title":"u"})",
         "json error: duplicate field `title`"},
        {R"({"id":"a","title":"t","artist":"x","durationSecs":"1"})",
         "json error: invalid type for field `durationSecs`, expected a number"},
        {R"({"id":"a","title":"t","artist":"x","durationSecs":1,"year":-4})",
         "json error: invalid type for field `year`, expected u32 or null"},
        {R"({"id":"a","title":"t","artist":"x","durationSecs":1,"sampleRate":null})",
         "json error: invalid type for field `sampleRate`, expected u32"},
        {R"([1])", "json error: invalid type: expected a track object"},
    };
    for (const auto& c : cases) {
        auto r = read_track(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().display(), c.error) << c.json;
    }
}

TEST(ScanCache, SavesPrettyAndReadsBack) {
    test::TempDir dir;
    ScanCache cache;
    auto t = sample_track();
    t.cover = "/covers/abc.jpg";
    // Stored before "a.mp3" so that the order check below shows the file goes by key, not by order
    // of insertion.
    cache.entries["b.mp3"] = {1700000000, 12345, t};
    // Zero is a valid time and size and must survive the round trip. The track's id differs from
    // its key here, and the reader does not compare the two.
    cache.entries["a.mp3"] = {0, 0, sample_track()};
    auto path = dir / "scan_cache.json";
    ASSERT_TRUE(save_scan_cache(path, cache));
    // A successful save must not leave its temporary neighbour behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "scan_cache.json.tmp"));
    EXPECT_EQ(load_scan_cache(path), cache);

    std::string text = test::read_file(path);
    EXPECT_TRUE(
        text.starts_with("{\n  \"entries\": {\n    \"a.mp3\": {\n      \"mtime\": 0,\n      \"size\": 0,\n"
                         "      \"track\": {\n        \"id\": \"Artista/Album/01 Canzone.mp3\",\n"))
        << text;
    EXPECT_LT(text.find("\"a.mp3\""), text.find("\"b.mp3\""));
    EXPECT_NE(text.back(), '\n');
}

// The cache is all or nothing: one bad entry discards the good ones too. The intact text is loaded
// first, so each later failure comes from the defect put into it.
TEST(ScanCache, AnyDefectReadsAsEmpty) {
    test::TempDir dir;
    const std::string track = R"({"id":"a","title":"t","artist":"x","durationSecs":1})";
    const std::string good = R"({"entries":{"a":{"mtime":1,"size":2,"track":)" + track + "}}}";
    auto path = dir / "scan_cache.json";
    test::write_file(path, good);
    ASSERT_EQ(load_scan_cache(path).entries.size(), 1u);

    // The rules reach into parts the reader otherwise ignores: repeated keys and invalid UTF-8
    // under unknown keys spoil the file as well. The year 4294967296 is 2^32, one more than a u32
    // holds. The zero byte needs the constructor with a length, since a plain C string would end
    // before it.
    const std::string defects[] = {
        "",
        good.substr(0, good.size() / 2),
        good + std::string("\0", 1) + "x",
        "{}",
        R"({"entries":[]})",
        R"({"entries":{"a":{"size":2,"track":)" + track + "}}}",
        R"({"entries":{"a":{"mtime":1,"size":-2,"track":)" + track + "}}}",
        R"({"entries":{"a":{"mtime":1,"size":2,"track":{"id":"a"}}}})",
        R"({"entries":{"a":{"mtime":1,"size":2,"track":)" + track + R"(},"a":{"mtime":1,"size":2,"track":)" +
            track + "}}}",
        R"({"entries":{"a":{"mtime":1,"size":2,"mtime":1,"track":)" + track + "}}}",
        R"({"entries":{},"entries":{}})",
        R"({"entries":{},"other":{"k":1,"k":2}})",
        "{\"entries\":{\"\xff\":{}}}",
        R"({"entries":{"a":{"mtime":1,"size":2,"track":{"id":"a","title":"t)"
        "\xff"
        R"(","artist":"x","durationSecs":1}}}})",
        "{\"entries\":{},\"other\":[\"long enough ascii text \xc3\"]}",
        R"({"entries":null})",
        R"([])",
        R"({"entries":{"a":[]}})",
        R"({"entries":{"a":{"mtime":1.5,"size":2,"track":)" + track + "}}}",
        R"({"entries":{"a":{"mtime":{},"size":2,"track":)" + track + "}}}",
        R"({"entries":{"a":{"mtime":1,"size":2,"track":[]}}})",
        R"({"entries":{"a":{"mtime":1,"size":2,"x":{"k":[{"d":1,"d":2}]},"track":)" + track + "}}}",
        R"({"entries":{"a":{"mtime":1,"size":2,"track":{"id":"a","title":"t","artist":"x","durationSecs":1,"year":4294967296}}}})",
        R"({"entries":{"a":{"mtime":1,"size":2,"track":{"id":"a","title":"t","artist":"x","durationSecs":1,"cover":5}}}})",
        R"({"entries":{"a":{"mtime":1,"size":2,"track":{"id":"a","title":"t","artist":"x","durationSecs":1,"u":0,"u":0}}}})",
    };
    // The engine's count of sample rates reads by the same rules.
    const std::map<uint32_t, std::size_t> one_default{{44100u, 1u}};
    // The intact file's track names no sample rate, so it is counted once under the default,
    // 44100.
    EXPECT_EQ(count_cached_sample_rates(path), one_default);
    for (const auto& text : defects) {
        test::write_file(path, text);
        EXPECT_TRUE(load_scan_cache(path).entries.empty()) << text;
        EXPECT_TRUE(count_cached_sample_rates(path).empty()) << text;
    }
    // A file that does not exist gives the same result as a damaged one.
    EXPECT_TRUE(load_scan_cache(dir / "missing.json").entries.empty());
    EXPECT_TRUE(count_cached_sample_rates(dir / "missing.json").empty());

    // Unknown keys hold any value; the reader's message names what is wrong.
    test::write_file(path, R"({"v":[1,{"a":{}}],"entries":{"a":{"x":{"y":[null]},"mtime":1,"size":2,"track":)"
                           R"({"id":"a","extra":{"n":[1]},"title":"t","artist":"x","durationSecs":-1.5}}}})");
    // Unknown keys sit at the top level, in the entry and in the track. The negative duration is
    // kept as it is: the reader checks the type, not the range.
    auto cache = load_scan_cache(path);
    ASSERT_EQ(cache.entries.size(), 1u);
    EXPECT_EQ(cache.entries.at("a").track.duration_secs, -1.5);
    EXPECT_EQ(cache.entries.at("a").size, 2u);
    // The loader turns each failure into an empty cache, so the reason can only be seen by calling
    // the parser directly.
    auto err = parse_scan_cache(R"({"entries":{"a":{"size":2,"track":)" + track + "}}}");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().display(), "json error: missing field `mtime`");
}

} // namespace
} // namespace cadenza
