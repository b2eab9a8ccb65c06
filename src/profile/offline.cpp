// Offline copies of server tracks. The engine never streams: the queue resolver and
// the offline command download each server track whole into the offline-copy
// folder, and a track counts as cached as soon as something exists at its path.
// Downloads are written to a temporary name in the same folder, flushed and renamed
// into place, so a failed or interrupted write is never taken for a complete copy.

#include "profile/offline.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/dispatch.hpp"
#include "profile/commands.hpp"
#include "settings/active_library.hpp"

#include <atomic>
#include <fstream>
#include <unistd.h>

namespace cadenza {

namespace fs = std::filesystem;

namespace {} // namespace

std::string sanitize_id(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (unsigned char c : id) {
        if ((c & 0xC0) == 0x80) continue; // continuation byte of a character already replaced
        const bool keep =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        out += keep ? static_cast<char>(c) : '_';
    }
    return out;
}

Status ensure_track_cached(const Profile& account, const std::string& track_id, const fs::path& target) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) return {};
    if (auto st = create_parent_dirs(target); !st) return st;

    HttpRequest req = server_request(account, "GET", routes::kLibraryStream + encode_path_segment(track_id));
    req.max_body = routes::kMaxTrackBytes;
    HttpClient client;
    auto reply = client.send(req);
    if (!reply) return fail(reply.error());
    if (reply->status == 402) return fail(AppError::max_required());
    if (!is_success(*reply))
        return fail_message("impossibile scaricare il brano: " + status_text(reply->status));
    if (reply->body_error) return fail_message("download interrotto: " + *reply->body_error);
    return write_file_atomic(target, reply->body);
}

Result<std::optional<fs::path>> offline_copy(App&, const Profile& account, const std::string& track_id) {
    auto dir = profile_audio_cache_dir();
    if (!dir) return fail(dir.error());
    fs::path path = *dir / (sanitize_id(track_id) + ".mp3");
    if (auto st = ensure_track_cached(account, track_id, path); !st) {
        log::error("download brano profilo {} fallito: {}", track_id, st.error().display());
        return std::optional<fs::path>();
    }
    return std::optional<fs::path>(std::move(path));
}

Result<std::string> cmd_download_track_offline(App& app, const JsonValue& args) {
    auto active = active_library(app);
    if (!active) return fail(active.error());
    if (!active->profile) return fail_message("il download offline serve solo in modalita' profilo");
    auto account = server_branch(*active);
    if (!account) return fail(account.error());
    auto dir = profile_audio_cache_dir();
    if (!dir) return fail(dir.error());
    std::string id(arg_string(args, "trackId"));
    if (auto st = ensure_track_cached(**account, id, *dir / (sanitize_id(id) + ".mp3")); !st)
        return fail(st.error());
    return json_null();
}

Result<std::string> cmd_list_downloaded_track_ids(App&, const JsonValue&) {
    auto dir = profile_audio_cache_dir();
    if (!dir) return fail(dir.error());
    JsonOut out;
    out.begin_array();
    std::error_code ec;
    fs::directory_iterator it(*dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!is_valid_utf8(name) || !name.ends_with(".mp3")) continue;
        out.value(std::string_view(name).substr(0, name.size() - 4));
    }
    out.end_array();
    return out.take();
}

} // namespace cadenza
