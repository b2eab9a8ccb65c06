/*
 * Pins the JSON form of a track in both directions. One test writes a sample record, compares the
 * text byte for byte, then parses it and expects an equal record back. The other feeds
 * hand-written objects through a small parse-and-convert helper, checking first the defaults for
 * absent keys, then the exact error text for bad input.
 */
#include "track/track.hpp"

#include "base/json.hpp"
#include "support/sample_track.hpp"

#include <gtest/gtest.h>

namespace cadenza {
namespace {

// A syntax error and a field error both come back through the same Result, so callers check just
// once.
Result<TrackDto> read_track(std::string_view json) {
    auto doc = parse_json(json);
    if (!doc) return fail(doc.error());
    return track_from_json(*doc);
}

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

TEST(TrackDto, ReaderDefaultsAndErrors) {
    // Keys may come in a different order, the unknown `extra` is skipped, and an empty `artist`
    // still counts as present.
    auto t = read_track(R"({"durationSecs":3,"extra":[1,2],"artist":"","title":"T","id":"a.mp3"})");
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->id, "a.mp3");
    EXPECT_EQ(t->album, "");
    EXPECT_EQ(t->genre, "");
    EXPECT_EQ(t->year, std::nullopt);
    EXPECT_EQ(t->cover, std::nullopt);
    // An absent `sampleRate` gives 44100, yet an explicit null is refused in the cases below,
    // unlike `year`, which accepts null.
    EXPECT_EQ(t->sample_rate, 44100u);
    EXPECT_EQ(t->duration_secs, 3.0);

    struct Case {
        const char* json;
        const char* error;
    };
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
        // ASSERT ends the test here if bad input is accepted, because r would then hold no error
        // to display.
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().display(), c.error) << c.json;
    }
}

} // namespace
} // namespace cadenza
