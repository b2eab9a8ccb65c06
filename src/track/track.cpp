/*
 * Converts TrackDto records to JSON and back. Both write_track overloads run one template, so
 * compact and pretty output hold the same keys in the same order, and tracks_to_json calls the
 * compact one for each element. On the way back, track_from_json looks each key up in kFieldNames;
 * the index it finds serves both as a Field value and as a bit in the mask of keys seen.
 * tracks_from_json runs that reader over an array and stops at the first error.
 */
#include "track/track.hpp"

#include <array>

namespace cadenza {

namespace {

template <class Out> void write_track_impl(Out& out, const TrackDto& t) {
    out.begin_object();
    out.member("id", t.id);
    out.member("title", t.title);
    out.member("artist", t.artist);
    out.member("album", t.album);
    out.member("genre", t.genre);
    out.member("year", t.year);
    out.member("durationSecs", t.duration_secs);
    out.member("cover", t.cover);
    out.member("sampleRate", t.sample_rate);
    out.end_object();
}

// The order must match kFieldNames, since an index there is cast straight to a Field. A new field
// needs an entry in both, a case in track_from_json and a line in write_track_impl.
enum Field { kId, kTitle, kArtist, kAlbum, kGenre, kYear, kDuration, kCover, kSampleRate, kFieldCount };

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "id", "title", "artist", "album", "genre", "year", "durationSecs", "cover", "sampleRate"};

int field_index(std::string_view key) {
    for (size_t i = 0; i < kFieldNames.size(); ++i)
        if (kFieldNames[i] == key) return static_cast<int>(i);
    return -1;
}

std::unexpected<AppError> invalid_type(Field f, const char* expected) {
    return fail(
        JsonError{"invalid type for field `" + std::string(kFieldNames[f]) + "`, expected " + expected});
}

} // namespace

void write_track(JsonOut& out, const TrackDto& track) {
    write_track_impl(out, track);
}
void write_track(JsonPrettyOut& out, const TrackDto& track) {
    write_track_impl(out, track);
}

std::string tracks_to_json(const std::vector<TrackDto>& tracks) {
    // About 240 bytes a record.
    JsonOut out(tracks.size() * 256);
    out.begin_array();
    for (const auto& t : tracks)
        write_track(out, t);
    out.end_array();
    return out.take();
}

Result<TrackDto> track_from_json(const JsonValue& value) {
    if (!value.IsObject()) return fail(JsonError{"invalid type: expected a track object"});
    auto obj = value.GetObject();
    // The document reader already refuses repeated keys; records built elsewhere
    // are checked here too (a record has a handful of keys, so pairs are cheap).
    for (auto a = obj.MemberBegin(); a != obj.MemberEnd(); ++a)
        for (auto b = obj.MemberBegin(); b != a; ++b)
            if (as_view(a->name) == as_view(b->name))
                return fail(JsonError{"duplicate field `" + std::string(as_view(a->name)) + "`"});

    TrackDto t;
    unsigned seen = 0;
    for (const auto& m : obj) {
        int idx = field_index(as_view(m.name));
        // Unknown keys are skipped only after the duplicate check above, so an unknown key given
        // twice is still an error.
        if (idx < 0) continue;
        auto f = static_cast<Field>(idx);
        // One bit per field: kArtist is 2, so it sets 1u << 2, which is 4.
        seen |= 1u << idx;
        const JsonValue& v = m.value;
        switch (f) {
        case kId:
        case kTitle:
        case kArtist:
        case kAlbum:
        case kGenre: {
            if (!v.IsString()) return invalid_type(f, "a string");
            std::string s(as_view(v));
            if (f == kId)
                t.id = std::move(s);
            else if (f == kTitle)
                t.title = std::move(s);
            else if (f == kArtist)
                t.artist = std::move(s);
            else if (f == kAlbum)
                t.album = std::move(s);
            else
                t.genre = std::move(s);
            break;
        }
        case kYear:
            if (v.IsNull())
                t.year.reset();
            else if (v.IsUint())
                t.year = v.GetUint();
            else
                return invalid_type(f, "u32 or null");
            break;
        case kDuration:
            // Whole numbers pass too: 215 is stored as 215.0.
            if (!v.IsNumber()) return invalid_type(f, "a number");
            t.duration_secs = v.GetDouble();
            break;
        case kCover:
            if (v.IsNull())
                t.cover.reset();
            else if (v.IsString())
                t.cover = std::string(as_view(v));
            else
                return invalid_type(f, "a string or null");
            break;
        case kSampleRate:
            // Unlike the year, null is refused here; the default rate comes only from leaving the
            // key out.
            if (!v.IsUint()) return invalid_type(f, "u32");
            t.sample_rate = v.GetUint();
            break;
        // Not reached, because field_index answers only indexes below kFieldCount or -1.
        case kFieldCount:
            break;
        }
    }
    // With all four present the mask holds at least 1 + 2 + 4 + 64 = 71. The first one missing in
    // this order is the one reported.
    for (Field f : {kId, kTitle, kArtist, kDuration})
        if (!(seen & (1u << f)))
            return fail(JsonError{"missing field `" + std::string(kFieldNames[f]) + "`"});
    return t;
}

Result<std::vector<TrackDto>> tracks_from_json(const JsonValue& value) {
    if (!value.IsArray()) return fail(JsonError{"invalid type: expected a list of tracks"});
    std::vector<TrackDto> out;
    out.reserve(value.Size());
    for (const auto& v : value.GetArray()) {
        auto t = track_from_json(v);
        // One bad record fails the whole list; the records read before it are dropped.
        if (!t) return fail(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

} // namespace cadenza
