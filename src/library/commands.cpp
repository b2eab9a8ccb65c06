#include "library/commands.hpp"

#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/dispatch.hpp"
#include "core/library_state.hpp"
#include "library/audio_info.hpp"
#include "library/scan.hpp"
#include "library/server_tracks.hpp"
#include "settings/active_library.hpp"
#include "settings/settings.hpp"
#include "track/track_id.hpp"

#include <exception>
#include <future>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

std::string string_json(std::string_view s) {
    JsonOut out;
    out.value(s);
    return out.take();
}

// Serialises the reply, then hands the records themselves to the library.
std::string publish_library(App& app, std::optional<fs::path> root, std::vector<TrackDto> tracks) {
    std::string json = tracks_to_json(tracks);
    replace_library(app.library, std::move(root), std::move(tracks));
    return json;
}

// The server's track list becomes the library; there is no folder behind it.
Result<std::string> load_profile_library(App& app, const Profile& account) {
    auto tracks = scan_profile(account);
    if (!tracks) return fail(tracks.error());
    return publish_library(app, std::nullopt, std::move(*tracks));
}

Result<std::string> scan_device_library(App& app, const std::optional<std::string>& music_folder) {
    if (!music_folder) return fail(AppError::no_music_folder());
    const fs::path folder(*music_folder);
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return fail_message("la cartella musica configurata non esiste piu': " + *music_folder);
    auto cache_path = scan_cache_path();
    if (!cache_path) return fail(cache_path.error());
    auto covers = covers_dir();
    if (!covers) return fail(covers.error());

    std::string reply;
    try {
        ScanStats stats;
        ScanProgressReport progress;
        if (app.events)
            progress.report = [&app](const ScanProgress& p) {
                app.events->emit(kEventScanProgress, scan_progress_json(p));
            };
        run_blocking(*app.pools, [&] {
            // Published on the scan's own thread, where the library's records take
            // up the memory the scan frees instead of fresh pages, and while the
            // cache file is being written.
            scan(
                *app.pools, folder, *cache_path, *covers, &stats,
                [&](std::vector<TrackDto>& tracks) {
                    reply = publish_library(app, folder, std::move(tracks));
                },
                &progress);
        });
        log::info("scansione di {}: {} file, {} dalla cache, {} letti; ms: visita {:.1f}, lettura {:.1f}, "
                  "salvataggio {:.1f}, ordinamento {:.1f}",
                  folder.string(), stats.files, stats.reused, stats.extracted, stats.walk_ms,
                  stats.extract_ms, stats.save_ms, stats.sort_ms);
    } catch (const std::exception& e) {
        return fail_message(e.what());
    }
    return reply;
}

} // namespace

Result<std::string> cmd_get_music_folder(App& app, const JsonValue&) {
    auto settings = load_settings(app);
    if (!settings) return fail(settings.error());
    if (!settings->music_folder) return json_null();
    return string_json(*settings->music_folder);
}

Result<std::string> cmd_set_music_folder(App& app, const JsonValue&) {
    auto picked = app.dialogs->pick_folder();
    if (!picked) return json_null();
    std::string text = lossy_utf8(picked->native());
    auto st = update_settings(app, [&](Settings& s) -> Status {
        s.music_folder = text;
        return {};
    });
    if (!st) return fail(st.error());
    return string_json(text);
}

Result<std::string> cmd_scan_library(App& app, const JsonValue&) {
    auto active = active_library(app);
    if (!active) return fail(active.error());
    auto account = server_branch(*active);
    if (!account) return fail(account.error());
    if (*account) return load_profile_library(app, **account);
    return scan_device_library(app, active->music_folder);
}

Result<std::string> cmd_refresh_library(App& app, const JsonValue&) {
    auto active = active_library(app);
    if (!active) return fail(active.error());
    auto account = server_branch(*active);
    if (!account) return fail(account.error());
    if (*account) {
        if (auto st = rescan_own_library(**account); !st) return fail(st.error());
        return load_profile_library(app, **account);
    }
    return scan_device_library(app, active->music_folder);
}

Result<std::string> cmd_library_get_audio_info(App& app, const JsonValue& args) {
    // The id of a track of the music folder names its path below the folder; the id
    // of a file opened from outside the library is its whole path. A track of the
    // profile library has no file here to read.
    const auto path = track_path_for_id(arg_string(args, "trackId"));
    if (!path || path->empty()) return json_null();
    std::optional<fs::path> file;
    if (path->front() == '/')
        file = fs::path(*path);
    else
        file = track_abs_path(app.library, *path);
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) return json_null();
    return audio_info_json(read_audio_info(*file));
}

} // namespace cadenza
