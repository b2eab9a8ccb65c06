// The update check: asks the release service for the latest version and says
// whether it is newer than the running one. Downloads nothing.

#include "profile/update.hpp"

#include "base/config.hpp"
#include "profile/commands.hpp"
#include "settings/active_library.hpp"

#include <charconv>

namespace cadenza {

namespace {

// The numeric pieces of a version, split at ".", "-" and "+"; pieces that are not
// a plain unsigned 32-bit decimal number are dropped.
std::vector<uint32_t> version_numbers(std::string_view v) {
    std::vector<uint32_t> out;
    size_t start = 0;
    while (start <= v.size()) {
        size_t end = v.find_first_of(".-+", start);
        if (end == std::string_view::npos) end = v.size();
        std::string_view piece = v.substr(start, end - start);
        uint32_t n = 0;
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        if (!piece.empty() && ec == std::errc() && ptr == piece.data() + piece.size()) out.push_back(n);
        start = end + 1;
    }
    return out;
}

std::string string_member(const JsonValue& doc, std::string_view key) {
    if (!doc.IsObject()) return {};
    const JsonValue* v = find_member(doc, key);
    return (v && v->IsString()) ? std::string(as_view(*v)) : std::string();
}

} // namespace

bool piu_recente(std::string_view a, std::string_view b) {
    auto x = version_numbers(a), y = version_numbers(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        uint32_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return false;
}

Result<std::string> cmd_check_update(App& app, const JsonValue&) {
    const std::string current = kVersion;
    HttpRequest req;
    req.url = app.config.releases_url + "/api/releases/cadenza/latest";
    auto doc = send_for_document(req, On402::ServerError);
    if (!doc) return fail(doc.error());
    std::string latest = string_member(*doc, "version");
    JsonOut out;
    out.begin_object();
    out.member("current", current);
    out.member("latest", latest);
    out.member("url", string_member(*doc, "url"));
    out.member("notes", string_member(*doc, "notes"));
    out.member("updateAvailable", piu_recente(latest, current));
    out.end_object();
    return out.take();
}

} // namespace cadenza
