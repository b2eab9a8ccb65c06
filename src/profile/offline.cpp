// Offline copies of server tracks. The engine never streams: the queue resolver and
// the offline command download each server track whole into the offline-copy
// folder, and a track counts as cached when a non-empty regular file stands at its
// name. Downloads are written to a temporary name in the same folder, flushed and
// renamed into place, so a failed or interrupted write is never taken for a
// complete copy; the temporary files a killed process leaves are removed later.

#include "profile/offline.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/dispatch.hpp"
#include "profile/commands.hpp"
#include "settings/active_library.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

// Longest sanitized part of a file name: with ".", the hash, ".mp3" and the
// temporary suffix of a download the name stays well within 255 bytes.
constexpr std::size_t kMaxNameStem = 180;

// 64-bit FNV-1a: the names only need to tell ids apart, not to resist anyone.
std::string id_hash(std::string_view id) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : id) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// The process id inside the temporary name of a download by an earlier version:
// "<name>.mp3.<pid>-<n>.part".
std::optional<pid_t> older_partial_owner(std::string_view name) {
    if (!name.ends_with(".part")) return std::nullopt;
    auto mp3 = name.rfind(".mp3.");
    if (mp3 == std::string_view::npos) return std::nullopt;
    std::string_view rest = name.substr(mp3 + 5, name.size() - mp3 - 5 - 5);
    auto cut = rest.find('-');
    if (cut == std::string_view::npos || cut == 0 || cut + 1 == rest.size()) return std::nullopt;
    auto digits = [](std::string_view d) {
        return d.find_first_not_of("0123456789") == std::string_view::npos && d.size() <= 9;
    };
    if (!digits(rest.substr(0, cut)) || !digits(rest.substr(cut + 1))) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(rest.substr(0, cut))));
}

// Each folder is cleaned once per run, before its first download.
void remove_stale_partial_files_once(const fs::path& dir) {
    static std::mutex mutex;
    static std::set<fs::path> done;
    {
        std::lock_guard lock(mutex);
        if (!done.insert(dir).second) return;
    }
    remove_stale_partial_files(dir);
}

} // namespace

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

std::string offline_file_name(std::string_view id) {
    std::string name = sanitize_id(id);
    if (name == id && name.size() <= kMaxNameStem) return name + ".mp3";
    if (name.size() > kMaxNameStem) name.resize(kMaxNameStem);
    return name + "." + id_hash(id) + ".mp3";
}

bool has_offline_copy(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void remove_stale_partial_files(const fs::path& dir) {
    remove_stale_temporaries(dir, older_partial_owner);
}

Status ensure_track_cached(const Profile& account, const std::string& track_id, const fs::path& target) {
    if (has_offline_copy(target)) return {};
    if (auto st = create_parent_dirs(target); !st) return st;
    remove_stale_partial_files_once(target.parent_path());

    HttpRequest req = server_request(account, "GET", routes::kLibraryStream + encode_path_segment(track_id));
    req.max_body = routes::kMaxTrackBytes;
    HttpClient client;
    auto reply = client.send(req);
    if (!reply) return fail(reply.error());
    if (reply->status == 402) return fail(AppError::max_required());
    if (!is_success(*reply))
        return fail_message("impossibile scaricare il brano: " + status_text(reply->status));
    if (reply->body_error) return fail_message("download interrotto: " + *reply->body_error);
    // An empty folder in the copy's place would refuse the rename; a link, an empty
    // file or anything else is simply replaced by it.
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec))) ::rmdir(target.c_str());
    return write_file_atomic(target, reply->body);
}

Result<std::optional<fs::path>> offline_copy(App&, const Profile& account, const std::string& track_id) {
    auto dir = profile_audio_cache_dir();
    if (!dir) return fail(dir.error());
    fs::path path = *dir / offline_file_name(track_id);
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
    if (auto st = ensure_track_cached(**account, id, *dir / offline_file_name(id)); !st)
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
        if (!is_valid_utf8(name) || !name.ends_with(".mp3") || !has_offline_copy(it->path())) continue;
        out.value(std::string_view(name).substr(0, name.size() - 4));
    }
    out.end_array();
    return out.take();
}

} // namespace cadenza
