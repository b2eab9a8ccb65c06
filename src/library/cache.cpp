#include "library/cache.hpp"

#include "json.hpp"
#include "log.hpp"

#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace cadenza {

namespace {

// True when some object inside `v` holds the same key twice. Only used for values
// the reader does not otherwise look at; known objects check their keys as they go.
bool has_repeated_key(const JsonValue& v) {
    if (v.IsArray()) {
        for (const auto& e : v.GetArray())
            if (has_repeated_key(e)) return true;
        return false;
    }
    if (!v.IsObject()) return false;
    std::unordered_set<std::string_view> seen;
    for (const auto& m : v.GetObject()) {
        if (!seen.insert(as_view(m.name)).second) return true;
        if (has_repeated_key(m.value)) return true;
    }
    return false;
}

std::unexpected<AppError> defect(std::string text) {
    return fail(JsonError{std::move(text)});
}

Result<CacheEntry> read_entry(const JsonValue& v) {
    if (!v.IsObject()) return defect("invalid type: expected a cache entry object");
    CacheEntry e;
    bool has_mtime = false, has_size = false, has_track = false;
    for (const auto& m : v.GetObject()) {
        std::string_view k = as_view(m.name);
        if (k == "mtime" || k == "size") {
            bool& has = k == "mtime" ? has_mtime : has_size;
            if (has) return defect("duplicate field `" + std::string(k) + "`");
            if (!m.value.IsUint64())
                return defect("invalid type for field `" + std::string(k) + "`, expected u64");
            has = true;
            (k == "mtime" ? e.mtime : e.size) = m.value.GetUint64();
        } else if (k == "track") {
            if (has_track) return defect("duplicate field `track`");
            auto t = track_from_json(m.value);
            if (!t) return fail(t.error());
            e.track = std::move(*t);
            has_track = true;
        } else if (has_repeated_key(m.value)) {
            return defect("duplicate field in `" + std::string(k) + "`");
        }
    }
    if (!has_mtime) return defect("missing field `mtime`");
    if (!has_size) return defect("missing field `size`");
    if (!has_track) return defect("missing field `track`");
    // Unknown keys may repeat too; a record has few keys, so pairs are cheap.
    auto obj = v.GetObject();
    for (auto a = obj.MemberBegin(); a != obj.MemberEnd(); ++a)
        for (auto b = obj.MemberBegin(); b != a; ++b)
            if (as_view(a->name) == as_view(b->name))
                return defect("duplicate field `" + std::string(as_view(a->name)) + "`");
    return e;
}

} // namespace

Result<ScanCache> parse_scan_cache(std::string text) {
    // A NUL byte would end the in-place parse early and hide what follows it.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return defect("unexpected NUL byte");
    JsonDoc doc;
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                               rapidjson::kParseFullPrecisionFlag;
    doc.ParseInsitu<flags>(text.data());
    if (doc.HasParseError()) {
        return defect(std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at offset " +
                      std::to_string(doc.GetErrorOffset()));
    }
    if (!doc.IsObject()) return defect("invalid type: expected an object");

    ScanCache cache;
    bool has_entries = false;
    for (const auto& top : doc.GetObject()) {
        std::string_view k = as_view(top.name);
        if (k != "entries") {
            if (has_repeated_key(top.value)) return defect("duplicate field in `" + std::string(k) + "`");
            continue;
        }
        if (has_entries) return defect("duplicate field `entries`");
        has_entries = true;
        if (!top.value.IsObject()) return defect("invalid type for field `entries`, expected a map");
        auto entries = top.value.GetObject();
        cache.entries.reserve(entries.MemberCount());
        for (const auto& m : entries) {
            auto e = read_entry(m.value);
            if (!e) return fail(e.error());
            if (!cache.entries.try_emplace(std::string(as_view(m.name)), std::move(*e)).second)
                return defect("duplicate field `" + std::string(as_view(m.name)) + "`");
        }
    }
    // Unknown top-level keys may repeat as well.
    auto obj = doc.GetObject();
    std::unordered_set<std::string_view> seen;
    for (const auto& m : obj)
        if (!seen.insert(as_view(m.name)).second)
            return defect("duplicate field `" + std::string(as_view(m.name)) + "`");
    if (!has_entries) return defect("missing field `entries`");
    return cache;
}

ScanCache load_scan_cache(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text || text->empty()) return {};
    auto cache = parse_scan_cache(std::move(*text));
    if (!cache) {
        log::warn("cache della scansione illeggibile, si riparte da zero: {}", cache.error().display());
        return {};
    }
    return std::move(*cache);
}

std::string scan_cache_to_json(const ScanCache& cache) {
    std::vector<const std::pair<const std::string, CacheEntry>*> sorted;
    sorted.reserve(cache.entries.size());
    for (const auto& e : cache.entries)
        sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

    JsonPrettyOut out;
    out.begin_object().key("entries").begin_object();
    for (const auto* e : sorted) {
        out.key(e->first).begin_object();
        out.member("mtime", e->second.mtime);
        out.member("size", e->second.size);
        out.key("track");
        write_track(out, e->second.track);
        out.end_object();
    }
    out.end_object().end_object();
    return out.take();
}

Status save_scan_cache(const std::filesystem::path& path, const ScanCache& cache) {
    return write_file_atomic(path, scan_cache_to_json(cache));
}

} // namespace cadenza
