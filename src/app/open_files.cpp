/*
 * Turns path or URI arguments from outside the page into queue entries and sends them to the
 * player in one command. Each argument is decoded to an absolute path, checked to be a regular
 * file with a known audio format, then matched with the library or read for its own tags.
 * Arguments that fail the checks are logged and skipped, so one bad file does not stop the others.
 */
#include "app/open_files.hpp"

#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/dispatch.hpp"
#include "core/library_state.hpp"
#include "library/audio_format.hpp"
#include "library/metadata.hpp"
#include "player/handle.hpp"
#include "track/track_id.hpp"

#include <mutex>
#include <system_error>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

QueueItem item_of(const TrackDto& t, const fs::path& file) {
    QueueItem item;
    item.id = t.id;
    item.title = t.title;
    item.artist = t.artist;
    item.duration_secs = t.duration_secs;
    item.cover = t.cover;
    item.path = file.string();
    return item;
}

// The file's entry: its library track when the library holds it, else a track of
// its own whose id is its whole path.
QueueItem entry_for(App& app, const fs::path& file, const std::optional<fs::path>& covers) {
    // The root is copied under its shared lock, which is released before the lookup and the
    // reading of tags.
    std::optional<fs::path> root;
    {
        std::shared_lock lock(app.library.root_lock);
        root = app.library.root;
    }
    if (root) {
        fs::path rel = file.lexically_relative(*root);
        // With root /music, /music/a/b.flac gives a/b.flac and is looked up, while /home/x.flac
        // gives ../home/x.flac, which lies outside. Only the text of the paths is compared; links
        // are not followed.
        if (!rel.empty() && *rel.begin() != "..") {
            if (auto t = find_track(app.library, track_id_for_path(rel.string()))) return item_of(*t, file);
        }
    }
    return item_of(extract(file, track_id_for_path(file.string()), covers.value_or(fs::path())), file);
}

} // namespace

std::optional<fs::path> path_of_file_argument(std::string_view arg) {
    std::string path;
    if (arg.starts_with("file://")) {
        std::string_view rest = arg.substr(7);
        if (rest.starts_with("localhost/")) rest.remove_prefix(9);
        if (!rest.starts_with("/") || rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '%') {
                path += rest[i];
                continue;
            }
            // A percent sign with fewer than two characters after it gives -1, which refuses the
            // whole argument. %2F gives 2 * 16 + 15 = 47, a slash; %00 is refused.
            int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
            int lo = hi >= 0 ? hex_value(rest[i + 2]) : -1;
            if (lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
            path += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
    } else {
        path = std::string(arg);
    }
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    return fs::path(path).lexically_normal();
}

Result<std::string> cmd_player_open_files(App& app, const JsonValue& args) {
    auto covers = covers_dir();
    std::vector<QueueItem> items;
    for (const auto& arg : arg_string_array(args, "paths")) {
        auto file = path_of_file_argument(arg);
        // With an error code, is_regular_file answers false instead of throwing when the file
        // cannot be examined.
        std::error_code ec;
        // Taken by what the file holds, whatever its name: a FLAC named ".mp3" or a
        // file without an extension plays as what it is.
        if (!file || !fs::is_regular_file(*file, ec) || detect_audio_format(*file) == AudioFormat::Unknown) {
            log::warn("file da aprire ignorato: {}", arg);
            continue;
        }
        items.push_back(entry_for(app, *file, covers ? std::optional(*covers) : std::nullopt));
    }
    // Tested before the player, so a call with nothing to play succeeds even without an engine.
    if (items.empty()) return json_null();
    if (!app.player) return fail_message("motore audio non raggiungibile");
    if (auto sent = app.player->send(cmd::PlayTracks{true, 0, std::move(items)}); !sent)
        return fail(sent.error());
    return json_null();
}

} // namespace cadenza
