/*
 * Pins the JSON form of the scan cache and what reading makes of damaged, unusual or older files.
 * Parsing text returns either a cache or an error with a message, while loading from a path turns
 * a failure into an empty cache. The count of sample rates reads the same file and has to reject
 * the same defects. The tests either save and read back a built cache or feed in handwritten JSON,
 * where one changed detail decides the outcome.
 */
#include "library/cache.hpp"

#include "support/sample_track.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

namespace cadenza {
namespace {

TEST(ScanCache, SavesPrettyAndReadsBack) {
    test::TempDir dir;
    ScanCache cache;
    auto t = sample_track();
    t.cover = "/covers/abc.jpg";
    // Stored before "a.mp3" so that the order check below shows the text sorted by key, not by
    // insertion.
    cache.entries["b.mp3"] = {1700000000, 12345, t};
    // Zero for both time and size must come back as a value, not be taken for a missing field.
    cache.entries["a.mp3"] = {0, 0, sample_track()};
    auto path = dir / "scan_cache.json";
    ASSERT_TRUE(save_scan_cache(path, cache));
    EXPECT_FALSE(std::filesystem::exists(dir / "scan_cache.json.tmp"));
    EXPECT_EQ(load_scan_cache(path), cache);

    std::string text = test::read_file(path);
    // The map key and the track's own id are separate: here the key is "a.mp3" while the id is the
    // sample track's path. The check also fixes the two-space indent and the field order.
    EXPECT_TRUE(
        text.starts_with("{\n  \"entries\": {\n    \"a.mp3\": {\n      \"mtime\": 0,\n      \"size\": 0,\n"
                         "      \"track\": {\n        \"id\": \"Artista/Album/01 Canzone.mp3\",\n"))
        << text;
    EXPECT_LT(text.find("\"a.mp3\""), text.find("\"b.mp3\""));
    EXPECT_NE(text.back(), '\n');
}

// A duration of zero written with an exponent, or one too small to be anything but
// zero, reads as zero: the JSON library alone reads "0e99" as 6.5e296 and reads
// outside its tables for "1.5e-340" (found by fuzzing).
TEST(ScanCache, VanishingDurationsReadAsZero) {
    // The last value is about 1.19e12 * 1e-346 = 1.19e-334, below the smallest positive double of
    // about 4.9e-324, so it becomes zero. The negative one may read as -0.0, which compares equal
    // to 0.0.
    for (const char* duration :
         {"0e99", "-0.0e-23", "0.000000000000000000000000000000", "1188888088880.08e-346"}) {
        // The number is pasted in as text so that the parser meets this exact spelling; formatting
        // a double would lose it.
        auto cache = parse_scan_cache(R"({"entries":{"a":{"mtime":1,"size":2,"track":{"id":"a","title":"t",)"
                                      R"("artist":"x","durationSecs":)" +
                                      std::string(duration) + "}}}}");
        ASSERT_TRUE(cache) << duration;
        EXPECT_EQ(cache->entries.at("a").track.duration_secs, 0.0) << duration;
    }
}

TEST(ScanCache, AnyDefectReadsAsEmpty) {
    test::TempDir dir;
    const std::string track = R"({"id":"a","title":"t","artist":"x","durationSecs":1})";
    const std::string good = R"({"entries":{"a":{"mtime":1,"size":2,"track":)" + track + "}}}";
    auto path = dir / "scan_cache.json";
    test::write_file(path, good);
    // Shows that the undamaged text loads, so an empty result further down comes from the defect
    // alone.
    ASSERT_EQ(load_scan_cache(path).entries.size(), 1u);

    // The defects cover cut or trailing text, missing and mistyped fields, invalid UTF-8 and
    // repeated keys, even deep inside unknown keys. The zero byte followed by "x" catches a reader
    // that stops at the first zero. The year 4294967296 is 2^32, one more than 32 unsigned bits
    // can hold.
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
        R"({"entries":{"a":{"mtime":1,"size":2,"format":3,"track":)" + track + "}}}",
        R"({"entries":{"a":{"mtime":1,"size":2,"format":{},"track":)" + track + "}}}",
        R"({"entries":{"a":{"mtime":1,"format":"mp3","size":2,"format":"mp3","track":)" + track + "}}}",
    };
    // The engine's count of sample rates reads by the same rules.
    const std::map<uint32_t, std::size_t> one_default{{44100u, 1u}};
    // The good file is still in place at this point. Its one track names no sample rate and is
    // counted under 44100.
    EXPECT_EQ(count_cached_sample_rates(path), one_default);
    for (const auto& text : defects) {
        test::write_file(path, text);
        EXPECT_TRUE(load_scan_cache(path).entries.empty()) << text;
        EXPECT_TRUE(count_cached_sample_rates(path).empty()) << text;
    }
    EXPECT_TRUE(load_scan_cache(dir / "missing.json").entries.empty());
    EXPECT_TRUE(count_cached_sample_rates(dir / "missing.json").empty());

    // Unknown keys hold any value; the reader's message names what is wrong.
    test::write_file(path, R"({"v":[1,{"a":{}}],"entries":{"a":{"x":{"y":[null]},"mtime":1,"size":2,"track":)"
                           R"({"id":"a","extra":{"n":[1]},"title":"t","artist":"x","durationSecs":-1.5}}}})");
    auto cache = load_scan_cache(path);
    ASSERT_EQ(cache.entries.size(), 1u);
    // A negative duration has the right type, so it is kept as it stands and does not empty the
    // cache.
    EXPECT_EQ(cache.entries.at("a").track.duration_secs, -1.5);
    EXPECT_EQ(cache.entries.at("a").size, 2u);
    // Parsing is called directly here because loading from a path gives back an empty cache
    // without the message.
    auto err = parse_scan_cache(R"({"entries":{"a":{"size":2,"track":)" + track + "}}}");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().display(), "json error: missing field `mtime`");
}

// The format of each record is kept by name; a cache without it (written when only
// MP3 was read) or with a name this version does not know reads as unknown.
TEST(ScanCache, FormatsByNameAndCachesWithoutThem) {
    ScanCache cache;
    for (AudioFormat f : {AudioFormat::Mp3, AudioFormat::Flac, AudioFormat::OggVorbis, AudioFormat::OggOpus,
                          AudioFormat::OggFlac, AudioFormat::Mp4, AudioFormat::Wav, AudioFormat::Aiff,
                          AudioFormat::WavPack, AudioFormat::Ape}) {
        auto t = sample_track();
        // The format's name doubles as the key, so two formats sharing a name would overwrite each
        // other and leave fewer than the ten entries expected below.
        t.id = std::string(cache_format_name(f));
        cache.entries[t.id] = {1, 2, t, f};
    }
    auto text = scan_cache_to_json(cache);
    EXPECT_NE(text.find("\"format\": \"ogg-opus\""), std::string::npos) << text;
    auto back = parse_scan_cache(text);
    ASSERT_TRUE(back);
    // Equality covers the format field, so each name has to lead back to the format it was made
    // from.
    EXPECT_EQ(*back, cache);
    EXPECT_EQ(back->entries.size(), 10u);

    const std::string track = R"({"id":"a","title":"t","artist":"x","durationSecs":1})";
    // The first entry has no format and the second has an unknown name. Both are accepted, whereas
    // a format that is not a string is a defect in the test above.
    for (const char* entry :
         {R"({"mtime":1,"size":2,"track":)", R"({"mtime":1,"size":2,"format":"mp9","track":)"}) {
        auto old = parse_scan_cache(R"({"entries":{"a":)" + std::string(entry) + track + "}}}");
        ASSERT_TRUE(old) << entry;
        // The format is left unset, not AudioFormat::Unknown, and the rest of the entry survives.
        EXPECT_EQ(old->entries.at("a").format, std::nullopt);
    }
}

} // namespace
} // namespace cadenza
