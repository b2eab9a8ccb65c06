/*
 * Reads and writes the scan cache, a JSON file that maps an id to a modification time, a size, an
 * optional format and a track. For reading, the file's buffer is parsed in place and the parser's
 * events drive CacheReader, a state machine that either builds a ScanCache or just counts sample
 * rates. Both modes share read_cache_text, and a single defect rejects the whole file: the loaders
 * log it and answer an empty result. Writing goes through write_scan_cache, which sorts entries by
 * id, and what it leaves out must stay optional in the reader.
 */
#include "library/cache.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

namespace cadenza {

namespace {

// Streaming reader of the cache file: builds the entries straight from the parser's
// events, without a document tree in between (the file runs to megabytes and is
// read on every scan). It applies the same rules as the record reader: required
// keys, exact types, and no key twice in any object, known or not.
//
// In counting mode it applies every rule but keeps only how many entries have each
// sample rate: the audio engine needs no more at start, and copying out every
// record of a large library would cost it most of a scan.
class CacheReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CacheReader> {
  public:
    // The mode is fixed for the reader's life. A reader serves one parse, as nothing puts its
    // state back to the start.
    explicit CacheReader(bool counting = false) : counting_(counting) {}

    ScanCache cache;
    std::map<uint32_t, std::size_t> rate_counts; // counting mode only
    // Set by the rule checks of this class; still empty when the parser itself rejected the
    // syntax, which is how read_cache_text tells the two apart.
    std::string error;

    bool finished() const { return level_ == Level::Done; }

    bool StartObject() {
        // Must come before the switch: level_ stands still while an unknown value is skipped, so
        // its objects would otherwise be taken for entries or tracks.
        if (skip_depth_ > 0 || unknown_value_) return skip_open(true);
        switch (level_) {
        case Level::Start:
            level_ = Level::Root;
            return true;
        case Level::Root:
            // Only "entries" leaves a value to read here; unknown keys are skipped.
            level_ = Level::Entries;
            return true;
        case Level::Entries:
            // Start from a clean entry: an optional field missing here, such as format, would
            // otherwise keep the value of the entry before.
            entry_ = {};
            entry_seen_ = 0;
            entry_unknown_.clear();
            level_ = Level::Entry;
            return true;
        case Level::Entry:
            // field_ holds the key just read, and "track" is the one entry field whose value is an
            // object.
            if (field_ != kTrack) return wrong_container();
            track_ = {};
            track_seen_ = 0;
            track_unknown_.clear();
            level_ = Level::Track;
            return true;
        case Level::Track:
            return track_type_error();
        case Level::Done:
            break;
        }
        return defect("unexpected object");
    }

    // Records which value comes next; the value's own event then acts on field_ or unknown_value_.
    // Inside a skipped value, keys are checked for repeats and nothing more.
    bool Key(const char* str, rapidjson::SizeType len, bool) {
        std::string_view k(str, len);
        if (!is_valid_utf8(k)) return invalid_utf8();
        if (skip_depth_ > 0) return skip_key(k);
        switch (level_) {
        case Level::Root:
            if (!unique(root_keys_, k)) return duplicate(k);
            if (k == "entries") {
                has_entries_ = true;
            } else {
                unknown_value_ = true;
            }
            return true;
        // Keys at this level are ids, not field names. Whether an id is repeated is found out
        // later, when its entry closes or, in counting mode, when the root closes.
        case Level::Entries:
            if (counting_)
                id_view_ = k; // the in-place parse keeps the key alive in the buffer
            else
                id_.assign(k);
            return true;
        case Level::Entry:
            return known_key(k, kEntryFields, entry_seen_, entry_unknown_);
        case Level::Track:
            return known_key(k, kTrackFields, track_seen_, track_unknown_);
        default:
            return defect("unexpected key");
        }
    }

    bool EndObject(rapidjson::SizeType) {
        if (skip_depth_ > 0) return skip_close();
        switch (level_) {
        case Level::Track:
            // Each field seen has set the bit of its index: id, title, artist and durationSecs are
            // bits 0, 1, 2 and 6, so 71 is the smallest complete mask. The other track fields may
            // be missing and keep their defaults.
            for (int f : {kId, kTitle, kArtist, kDuration})
                if (!(track_seen_ & (1u << f))) return missing(kTrackFields[f]);
            entry_.track = std::move(track_);
            level_ = Level::Entry;
            return true;
        case Level::Entry:
            // format is not required, so entries written without one still load.
            for (int f : {kMtime, kSize, kTrack})
                if (!(entry_seen_ & (1u << f))) return missing(kEntryFields[f]);
            if (counting_) {
                counted_ids_.push_back(id_view_); // checked for repeats at the end
                // A track without a sampleRate key is counted under the default value of that
                // field.
                ++rate_counts[entry_.track.sample_rate];
            } else if (!cache.entries.try_emplace(std::move(id_), std::move(entry_)).second) {
                return duplicate(id_);
            }
            level_ = Level::Entries;
            return true;
        case Level::Entries:
            level_ = Level::Root;
            return true;
        case Level::Root:
            if (!has_entries_) return missing("entries");
            if (counting_) {
                // Sorting brings equal ids together: a, b, a becomes a, a, b and the neighbours
                // match. The views point into the text being parsed, so this has to happen while
                // that buffer is alive.
                std::sort(counted_ids_.begin(), counted_ids_.end());
                auto twice = std::adjacent_find(counted_ids_.begin(), counted_ids_.end());
                if (twice != counted_ids_.end()) return duplicate(*twice);
            }
            level_ = Level::Done;
            return true;
        default:
            return defect("unexpected end of object");
        }
    }

    // No known field takes an array, so one is accepted only as, or inside, the value of an
    // unknown key.
    bool StartArray() {
        if (skip_depth_ > 0 || unknown_value_) return skip_open(false);
        return wrong_container();
    }
    bool EndArray(rapidjson::SizeType) { return skip_depth_ > 0 ? skip_close() : defect("unexpected array"); }

    // All scalar events meet in scalar(), which gets the kind, the value as an unsigned integer
    // and as a double, and the text; each kind fills in what applies to it.
    bool Null() { return scalar(Scalar::Null, 0, 0, nullptr, 0); }
    bool Bool(bool) { return scalar(Scalar::Other, 0, 0, nullptr, 0); }
    bool Int(int i) {
        // For -5 the cast wraps to a huge number, but the kind is Negative and u is read for
        // Unsigned alone; a duration takes the double, -5.0.
        return scalar(i < 0 ? Scalar::Negative : Scalar::Unsigned, static_cast<uint64_t>(i), i, nullptr, 0);
    }
    bool Uint(unsigned u) { return scalar(Scalar::Unsigned, u, u, nullptr, 0); }
    bool Int64(int64_t i) {
        return scalar(i < 0 ? Scalar::Negative : Scalar::Unsigned, static_cast<uint64_t>(i),
                      static_cast<double>(i), nullptr, 0);
    }
    bool Uint64(uint64_t u) { return scalar(Scalar::Unsigned, u, static_cast<double>(u), nullptr, 0); }
    // A number written with a decimal point arrives here even when it is whole, so "size": 3.0 is
    // refused where 3 is accepted.
    bool Double(double d) { return scalar(Scalar::Fraction, 0, d, nullptr, 0); }
    bool String(const char* str, rapidjson::SizeType len, bool) {
        if (!is_valid_utf8({str, len})) return invalid_utf8();
        return scalar(Scalar::String, 0, 0, str, len);
    }

  private:
    // The way down is Start, Root, Entries, Entry, Track. Each closing brace goes one step back
    // up, and the root's leads to Done.
    enum class Level { Start, Root, Entries, Entry, Track, Done };
    enum class Scalar { Null, Unsigned, Negative, Fraction, String, Other };
    // The order must match kEntryFields: the same number is field_, the index into the names and
    // the bit in entry_seen_.
    enum EntryField { kMtime, kSize, kTrack, kFormat };
    // Tied to kTrackFields in the same way. The first five must also stay the text fields in this
    // order, as track_value uses them as an index.
    enum TrackField { kId, kTitle, kArtist, kAlbum, kGenre, kYear, kDuration, kCover, kSampleRate };
    static constexpr std::string_view kEntryFields[] = {"mtime", "size", "track", "format"};
    static constexpr std::string_view kTrackFields[] = {
        "id", "title", "artist", "album", "genre", "year", "durationSecs", "cover", "sampleRate"};

    // The false travels back through the event method to the parser, which stops there, so the
    // first defect is the one reported.
    bool defect(std::string text) {
        error = std::move(text);
        return false;
    }
    // Every key and string, skipped ones included, is checked here rather than by
    // the parser, whose check goes byte by byte.
    bool invalid_utf8() { return defect("invalid UTF-8 in a string"); }
    bool duplicate(std::string_view k) { return defect("duplicate field `" + std::string(k) + "`"); }
    bool missing(std::string_view k) { return defect("missing field `" + std::string(k) + "`"); }
    bool type_error(const char* expected) {
        // field_ is an index into the table of the current level, which holds because Key sets it
        // before each value of an entry or a track.
        std::string_view name = level_ == Level::Track ? kTrackFields[field_] : kEntryFields[field_];
        if (level_ == Level::Entries) name = "entries";
        return defect("invalid type for field `" + std::string(name) + "`, expected " + expected);
    }
    bool track_type_error() {
        switch (field_) {
        case kYear:
            return type_error("u32 or null");
        case kDuration:
            return type_error("a number");
        case kCover:
            return type_error("a string or null");
        case kSampleRate:
            return type_error("u32");
        default:
            return type_error("a string");
        }
    }
    bool wrong_container() {
        switch (level_) {
        case Level::Track:
            return track_type_error();
        case Level::Entry:
            return type_error(field_ == kTrack ? "a track object" : field_ == kFormat ? "a string" : "u64");
        case Level::Entries:
            return defect("invalid type: expected a cache entry object");
        case Level::Root:
            return defect("invalid type for field `entries`, expected a map");
        default:
            return defect("invalid type: expected an object");
        }
    }

    // Adds the key, or answers false when it is there already. The search is linear, so its cost
    // grows with the number of different keys in one object.
    static bool unique(std::vector<std::string>& seen, std::string_view k) {
        for (const auto& s : seen)
            if (s == k) return false;
        seen.emplace_back(k);
        return true;
    }

    // Finds the key in the level's table, marks it seen and makes it the current field: "track"
    // has index 2 and sets bit 4 in the mask. A key outside the table is remembered in unknown,
    // and the value after it gets skipped. The mask is one unsigned, which limits how many fields
    // a table can have.
    template <size_t N>
    bool known_key(std::string_view k, const std::string_view (&fields)[N], unsigned& seen,
                   std::vector<std::string>& unknown) {
        for (size_t i = 0; i < N; ++i) {
            if (fields[i] != k) continue;
            if (seen & (1u << i)) return duplicate(k);
            seen |= 1u << i;
            field_ = static_cast<int>(i);
            return true;
        }
        if (!unique(unknown, k)) return duplicate(k);
        unknown_value_ = true;
        return true;
    }

    bool scalar(Scalar kind, uint64_t u, double d, const char* str, rapidjson::SizeType len) {
        // Inside a skipped object or array scalars carry no rule. A scalar that is itself the
        // unknown value is dropped just below.
        if (skip_depth_ > 0) return true;
        if (unknown_value_) {
            // The flag covers one value; left set, it would swallow the next known field too.
            unknown_value_ = false;
            return true;
        }
        switch (level_) {
        case Level::Entry:
            if (field_ == kTrack) return type_error("a track object");
            if (field_ == kFormat) {
                if (kind != Scalar::String) return type_error("a string");
                // A name the table does not know gives an empty optional, not an error: the entry
                // loads without a format.
                entry_.format = cache_format_from_name({str, len});
                return true;
            }
            if (kind != Scalar::Unsigned) return type_error("u64");
            (field_ == kMtime ? entry_.mtime : entry_.size) = u;
            return true;
        case Level::Track:
            return track_value(kind, u, d, str, len);
        case Level::Entries:
            return defect("invalid type: expected a cache entry object");
        case Level::Root:
            return defect("invalid type for field `entries`, expected a map");
        default:
            return defect("invalid type: expected an object");
        }
    }

    // Checks the type in both modes; counting mode then leaves out the copying of text.
    bool track_value(Scalar kind, uint64_t u, double d, const char* str, rapidjson::SizeType len) {
        switch (field_) {
        case kId:
        case kTitle:
        case kArtist:
        case kAlbum:
        case kGenre: {
            if (kind != Scalar::String) return track_type_error();
            if (counting_) return true;
            std::string* target[] = {&track_.id, &track_.title, &track_.artist, &track_.album, &track_.genre};
            // field_ runs from 0 to 4 in these cases and picks the matching string.
            target[field_]->assign(str, len);
            return true;
        }
        // Null and a missing key both leave the year empty. A number past 32 bits, such as
        // 4294967296, is refused rather than cut off.
        case kYear:
            if (kind == Scalar::Null)
                track_.year.reset();
            else if (kind == Scalar::Unsigned && u <= UINT32_MAX)
                track_.year = static_cast<uint32_t>(u);
            else
                return track_type_error();
            return true;
        case kDuration:
            // Any number will do, whole, negative or fractional; null will not.
            if (kind != Scalar::Unsigned && kind != Scalar::Negative && kind != Scalar::Fraction)
                return track_type_error();
            track_.duration_secs = d;
            return true;
        case kCover:
            if (kind == Scalar::Null)
                track_.cover.reset();
            else if (kind == Scalar::String && counting_)
                track_.cover.reset();
            else if (kind == Scalar::String)
                track_.cover.emplace(str, len);
            else
                return track_type_error();
            return true;
        case kSampleRate:
            if (kind != Scalar::Unsigned || u > UINT32_MAX) return track_type_error();
            track_.sample_rate = static_cast<uint32_t>(u);
            return true;
        }
        return defect("unexpected value");
    }

    // Values under unknown keys are skipped, but their objects must not repeat keys
    // either.
    bool skip_open(bool object) {
        // From here the depth marks the skipping. With the flag still set, the first known value
        // after the skipped one would be lost.
        unknown_value_ = false;
        // The reader recurses once a level: a skipped value nesting without end
        // would otherwise run the stack out.
        if (skip_depth_ >= kMaxSkipDepth) return defect("nested too deeply");
        ++skip_depth_;
        // One element per open level, in step with skip_depth_: a set of keys for an object,
        // nothing for an array, which has no keys.
        skip_keys_.push_back(object ? std::optional<std::unordered_set<std::string>>(std::in_place)
                                    : std::nullopt);
        return true;
    }
    bool skip_key(std::string_view k) {
        auto& keys = skip_keys_.back();
        // A key event comes from the innermost open object, so the last element is that object's
        // set. {"x": {"a": 1, "a": 2}} is refused although "x" is unknown.
        if (keys && !keys->emplace(k).second) return duplicate(k);
        return true;
    }
    bool skip_close() {
        skip_keys_.pop_back();
        --skip_depth_;
        return true;
    }

    const bool counting_;
    // Points into the parsed text and is valid only as long as that buffer, as are the views in
    // counted_ids_.
    std::string_view id_view_;
    std::vector<std::string_view> counted_ids_;
    Level level_ = Level::Start;
    // Shared by the entry and track levels: after a track closes it still holds a track index,
    // until the next key sets it.
    int field_ = 0;
    // True between an unknown key and the start of its value.
    bool unknown_value_ = false;
    bool has_entries_ = false;
    std::vector<std::string> root_keys_;
    std::string id_;
    CacheEntry entry_;
    unsigned entry_seen_ = 0;
    std::vector<std::string> entry_unknown_;
    TrackDto track_;
    unsigned track_seen_ = 0;
    std::vector<std::string> track_unknown_;
    static constexpr int kMaxSkipDepth = 256;
    int skip_depth_ = 0;
    std::vector<std::optional<std::unordered_set<std::string>>> skip_keys_;
};

// Runs the reader over the text in place; on success the handler holds the result.
// `text` holds `size` bytes followed by a NUL.
Status read_cache_text(char* text, std::size_t size, CacheReader& handler) {
    // A NUL byte would end the in-place parse early and hide what follows it.
    if (std::memchr(text, '\0', size) != nullptr) return fail(JsonError{"unexpected NUL byte"});
    rewrite_extreme_numbers(text, size);
    rapidjson::Reader reader;
    // Strings are unescaped into this same buffer, so the text is no longer usable as JSON
    // afterwards. The stream finds its end by the NUL.
    rapidjson::InsituStringStream in(text);
    // Full precision makes the parser round decimals to the nearest double, so durations are read
    // exactly as the text states them.
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseFullPrecisionFlag;
    auto result = reader.Parse<flags>(in, handler);
    if (result.IsError()) {
        // A refusal by the handler reaches the parser as a plain termination, whose message says
        // nothing useful; the handler's own text goes first.
        if (!handler.error.empty()) return fail(JsonError{handler.error});
        return fail(JsonError{std::string(rapidjson::GetParseError_En(result.Code())) + " at offset " +
                              std::to_string(result.Offset())});
    }
    if (!handler.finished()) return fail(JsonError{"invalid type: expected an object"});
    return {};
}

} // namespace

namespace {

// Used in both directions, so names and formats must each be unique; Ogg FLAC therefore has a name
// of its own. The names are stored in files: after changing one, entries with the old name load
// without a format.
constexpr std::pair<AudioFormat, std::string_view> kFormatNames[] = {
    {AudioFormat::Mp3, "mp3"},
    {AudioFormat::Flac, "flac"},
    {AudioFormat::OggVorbis, "ogg-vorbis"},
    {AudioFormat::OggOpus, "ogg-opus"},
    {AudioFormat::OggFlac, "ogg-flac"},
    {AudioFormat::Mp4, "mp4"},
    {AudioFormat::Wav, "wav"},
    {AudioFormat::Aiff, "aiff"},
    {AudioFormat::WavPack, "wavpack"},
    {AudioFormat::Ape, "ape"},
};

} // namespace

// Unknown is not in the table and gets an empty view.
std::string_view cache_format_name(AudioFormat format) {
    for (const auto& [f, name] : kFormatNames)
        if (f == format) return name;
    return {};
}

std::optional<AudioFormat> cache_format_from_name(std::string_view name) {
    for (const auto& [f, n] : kFormatNames)
        if (n == name) return f;
    return std::nullopt;
}

// Takes the string by value because the parse overwrites it. A std::string keeps a NUL behind its
// last character, as the reader needs.
Result<ScanCache> parse_scan_cache(std::string text) {
    return parse_scan_cache_in_place(text.data(), text.size());
}

// The caller provides a writable buffer with a NUL at text[size], and must count its contents as
// spoilt whether the parse succeeds or not. The result owns its strings and may outlive the
// buffer.
Result<ScanCache> parse_scan_cache_in_place(char* text, std::size_t size) {
    CacheReader handler;
    if (auto st = read_cache_text(text, size, handler); !st) return fail(st.error());
    return std::move(handler.cache);
}

std::map<uint32_t, std::size_t> count_cached_sample_rates(const std::filesystem::path& path) {
    auto text = read_file_buffer(path);
    // A file that cannot be read or is empty gives no counts and no log line; only a file with
    // defective content is reported.
    if (!text || text->size == 0) return {};
    CacheReader handler(true);
    if (auto st = read_cache_text(text->data.get(), text->size, handler); !st) {
        log::warn("cache della scansione illeggibile, si riparte da zero: {}", st.error().display());
        // Counts gathered before the defect are dropped with the handler, so the caller never sees
        // a partial tally.
        return {};
    }
    return std::move(handler.rate_counts);
}

ScanCache load_scan_cache(const std::filesystem::path& path) {
    auto text = read_file_buffer(path);
    if (!text || text->size == 0) return {};
    // The entries copy what they keep, so the file buffer can go when this function returns.
    auto cache = parse_scan_cache_in_place(text->data.get(), text->size);
    if (!cache) {
        log::warn("cache della scansione illeggibile, si riparte da zero: {}", cache.error().display());
        return {};
    }
    return std::move(*cache);
}

namespace {

// A pretty entry takes about 450 bytes; room for that many is made at once.
constexpr std::size_t kEntryBytes = 512;

void write_scan_cache(JsonPrettyOut& out, const ScanCache& cache) {
    // Sorts pointers, not entries, which spares copying the records. They stay valid because the
    // cache is not changed meanwhile.
    std::vector<const std::pair<const std::string, CacheEntry>*> sorted;
    sorted.reserve(cache.entries.size());
    for (const auto& e : cache.entries)
        sorted.push_back(&e);
    // Ordering by id makes the same cache give the same text, whatever order the map iterates in.
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

    out.begin_object().key("entries").begin_object();
    for (const auto* e : sorted) {
        out.key(e->first).begin_object();
        out.member("mtime", e->second.mtime);
        out.member("size", e->second.size);
        // An absent format is left out rather than written as null, which the reader would refuse
        // for this field.
        if (e->second.format) out.member("format", cache_format_name(*e->second.format));
        out.key("track");
        write_track(out, e->second.track);
        out.end_object();
    }
    out.end_object().end_object();
}

} // namespace

std::string scan_cache_to_json(const ScanCache& cache) {
    // The product is an initial size: 1000 entries ask for 512000 bytes up front.
    JsonPrettyOut out(cache.entries.size() * kEntryBytes);
    write_scan_cache(out, cache);
    return out.take();
}

Status save_scan_cache(const std::filesystem::path& path, const ScanCache& cache,
                       const std::function<void()>& built) {
    JsonPrettyOut out(cache.entries.size() * kEntryBytes);
    write_scan_cache(out, cache);
    // Called once the text is complete and before the file is written; the cache is not read after
    // this point. It also runs when the write then fails, so it says nothing about the file.
    if (built) built();
    return write_file_atomic(path, out.view());
}

} // namespace cadenza
