/*
 * Maps each command name the page may call to its argument list, its kind and its handler, and
 * carries calls from the page to those handlers. dispatch finds the entry, checks the arguments
 * against it, then runs the handler on the calling thread or on the async pool, and passes the
 * outcome to the reply function. The arg_ readers at the end are for handlers and lean on that
 * check: they do not test again what it has already established.
 */
#include "command_table.hpp"

#include "commands.hpp"
#include "library/commands.hpp"
#include "lyrics/commands.hpp"
#include "player/commands.hpp"
#include "playlists/commands.hpp"
#include "pools.hpp"
#include "profile/commands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace cadenza {

// Built once, on the first call, and constant from then on, so pointers to its entries stay valid
// until the program exits. Each argument gives its key exactly as the page must send it and the
// type it must have; a third field of true lets it be absent or null. A handler may read as
// required only what is declared here, since the check covers nothing else.
const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = {
        {"get_app_info", CommandKind::Sync, {}, cmd_get_app_info},
        {"open_external", CommandKind::Sync, {{"url", ArgType::String}}, cmd_open_external},
        {"get_music_folder", CommandKind::Sync, {}, cmd_get_music_folder},
        {"set_music_folder", CommandKind::Async, {}, cmd_set_music_folder},
        {"scan_library", CommandKind::Async, {}, cmd_scan_library},
        {"refresh_library", CommandKind::Async, {}, cmd_refresh_library},
        {"get_playlists", CommandKind::Async, {}, cmd_get_playlists},
        {"create_playlist",
         CommandKind::Async,
         {{"title", ArgType::String}, {"description", ArgType::String}},
         cmd_create_playlist},
        {"update_playlist",
         CommandKind::Async,
         {{"playlistId", ArgType::String}, {"title", ArgType::String}, {"description", ArgType::String}},
         cmd_update_playlist},
        {"delete_playlist", CommandKind::Async, {{"playlistId", ArgType::String}}, cmd_delete_playlist},
        {"add_track_to_playlist",
         CommandKind::Async,
         {{"playlistId", ArgType::String}, {"trackId", ArgType::String}},
         cmd_add_track_to_playlist},
        {"remove_track_from_playlist",
         CommandKind::Async,
         {{"playlistId", ArgType::String}, {"trackId", ArgType::String}},
         cmd_remove_track_from_playlist},
        {"get_lyrics",
         CommandKind::Async,
         {{"trackId", ArgType::String},
          {"title", ArgType::String},
          {"artist", ArgType::String},
          {"durationSecs", ArgType::F64}},
         cmd_get_lyrics},
        {"player_play_tracks",
         CommandKind::Async,
         {{"trackIds", ArgType::StringArray}, {"startIndex", ArgType::Integer}, {"shuffle", ArgType::Bool}},
         cmd_player_play_tracks},
        {"player_enqueue",
         CommandKind::Async,
         {{"trackId", ArgType::String}, {"manual", ArgType::Bool}},
         cmd_player_enqueue},
        {"player_play_next_track",
         CommandKind::Async,
         {{"trackId", ArgType::String}},
         cmd_player_play_next_track},
        {"player_play_queue_index",
         CommandKind::Sync,
         {{"index", ArgType::Integer}},
         cmd_player_play_queue_index},
        {"player_play", CommandKind::Sync, {}, cmd_player_play},
        {"player_pause", CommandKind::Sync, {}, cmd_player_pause},
        {"player_next", CommandKind::Sync, {}, cmd_player_next},
        {"player_prev", CommandKind::Sync, {}, cmd_player_prev},
        {"player_seek", CommandKind::Sync, {{"positionSecs", ArgType::F64}}, cmd_player_seek},
        {"player_set_volume", CommandKind::Sync, {{"volume", ArgType::F32}}, cmd_player_set_volume},
        {"player_get_snapshot", CommandKind::Sync, {}, cmd_player_get_snapshot},
        {"player_move_queue_item",
         CommandKind::Sync,
         {{"from", ArgType::Integer}, {"to", ArgType::Integer}},
         cmd_player_move_queue_item},
        {"player_clear_queue", CommandKind::Sync, {}, cmd_player_clear_queue},
        {"player_set_sleep_timer",
         CommandKind::Sync,
         {{"minutes", ArgType::Uint32}},
         cmd_player_set_sleep_timer},
        {"player_cancel_sleep_timer", CommandKind::Sync, {}, cmd_player_cancel_sleep_timer},
        {"get_active_source", CommandKind::Sync, {}, cmd_get_active_source},
        {"get_server_url", CommandKind::Sync, {}, cmd_get_server_url},
        {"set_server_url", CommandKind::Sync, {{"url", ArgType::String}}, cmd_set_server_url},
        {"get_profile_username", CommandKind::Sync, {}, cmd_get_profile_username},
        {"profile_login",
         CommandKind::Async,
         {{"username", ArgType::String}, {"password", ArgType::String}},
         cmd_profile_login},
        {"profile_logout", CommandKind::Sync, {}, cmd_profile_logout},
        {"sso_start", CommandKind::Async, {}, cmd_sso_start},
        {"sso_poll", CommandKind::Async, {{"code", ArgType::String}}, cmd_sso_poll},
        {"download_track_offline",
         CommandKind::Async,
         {{"trackId", ArgType::String}},
         cmd_download_track_offline},
        {"list_downloaded_track_ids", CommandKind::Sync, {}, cmd_list_downloaded_track_ids},
        {"get_stats", CommandKind::Async, {}, cmd_get_stats},
        {"get_plan", CommandKind::Async, {}, cmd_get_plan},
        {"get_storage_usage", CommandKind::Async, {}, cmd_get_storage_usage},
        {"get_favorites", CommandKind::Async, {}, cmd_get_favorites},
        {"set_favorite",
         CommandKind::Async,
         {{"trackId", ArgType::String}, {"on", ArgType::Bool}},
         cmd_set_favorite},
        {"get_listen_history", CommandKind::Async, {}, cmd_get_listen_history},
        {"clear_listen_history", CommandKind::Async, {}, cmd_clear_listen_history},
        {"upload_track", CommandKind::Async, {}, cmd_upload_track},
        {"pick_audio_files", CommandKind::Async, {}, cmd_pick_audio_files},
        {"upload_track_path", CommandKind::Async, {{"path", ArgType::String}}, cmd_upload_track_path},
        {"fetch_track", CommandKind::Async, {{"query", ArgType::String}}, cmd_fetch_track},
        {"remote_heartbeat",
         CommandKind::Async,
         {{"deviceId", ArgType::String},
          {"name", ArgType::String},
          {"platform", ArgType::String},
          {"state", ArgType::Json, true},
          {"wait", ArgType::Bool}},
         cmd_remote_heartbeat},
        {"remote_devices", CommandKind::Async, {}, cmd_remote_devices},
        {"remote_command",
         CommandKind::Async,
         {{"deviceId", ArgType::String}, {"action", ArgType::String}, {"value", ArgType::Json, true}},
         cmd_remote_command},
        {"remote_bye", CommandKind::Async, {{"deviceId", ArgType::String}}, cmd_remote_bye},
        {"remote_set_output", CommandKind::Async, {{"deviceId", ArgType::String}}, cmd_remote_set_output},
        {"check_update", CommandKind::Async, {}, cmd_check_update},
    };
    return table;
}

// Null when no command has that name. The index is built on the first look-up and holds pointers
// into the static table rather than copies, which is sound because the table never grows or moves.
// Should a name be listed twice, emplace keeps the first entry.
const CommandSpec* find_command(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> m;
        for (const auto& c : command_table())
            m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

namespace {

// The words that end check_call's type error, as in "argomento non valido per player_seek:
// positionSecs deve essere un numero".
const char* describe(ArgType t) {
    switch (t) {
    case ArgType::String:
        return "una stringa";
    case ArgType::Bool:
        return "un booleano";
    case ArgType::Integer:
        return "un intero non negativo";
    case ArgType::Uint32:
        return "un intero non negativo a 32 bit";
    case ArgType::F32:
    case ArgType::F64:
        return "un numero";
    case ArgType::Json:
        return "un valore JSON";
    case ArgType::StringArray:
        return "un elenco di stringhe";
    }
    return "";
}

bool matches(ArgType t, const JsonValue& v) {
    switch (t) {
    case ArgType::String:
        return v.IsString();
    case ArgType::Bool:
        return v.IsBool();
    case ArgType::Integer:
        return v.IsUint64();
    case ArgType::Uint32:
        return v.IsUint();
    case ArgType::F32:
    case ArgType::F64:
        return v.IsNumber();
    case ArgType::Json:
        return true;
    case ArgType::StringArray:
        // The array test must come first, as Begin and End may only be called on an array. An
        // empty list passes.
        return v.IsArray() &&
               std::all_of(v.Begin(), v.End(), [](const JsonValue& e) { return e.IsString(); });
    }
    return false;
}

} // namespace

// Answers the first problem found, in the order the arguments are declared, or nothing when the
// call is good. Keys the command does not declare are ignored.
std::optional<std::string> check_call(const CommandSpec& spec, const JsonValue& args) {
    if (!args.IsObject()) return "argomenti non validi per " + std::string(spec.name) + ": atteso un oggetto";
    for (const auto& a : spec.args) {
        const JsonValue* v = find_member(args, a.key);
        // Only an optional argument may be null; for a required string or number, null goes on to
        // the type test and is refused there.
        if (a.optional && (!v || v->IsNull())) continue;
        if (!v) return "argomento mancante per " + std::string(spec.name) + ": " + std::string(a.key);
        if (!matches(a.type, *v)) {
            return "argomento non valido per " + std::string(spec.name) + ": " + std::string(a.key) +
                   " deve essere " + describe(a.type);
        }
    }
    return std::nullopt;
}

namespace {
// Turns the handler's result into a reply: its JSON text as it is, or the error reduced to its
// display text.
CommandReply run_handler(const CommandSpec& spec, App& app, const JsonValue& args) {
    auto r = spec.handler(app, args);
    if (r) return std::move(*r);
    return std::unexpected(r.error().display());
}
} // namespace

// Each path calls reply once the outcome is known: on the calling thread for an unknown name, bad
// arguments or a Sync command, on a pool worker for an Async one. A Sync handler therefore holds
// up the caller until it finishes.
void dispatch(App& app, std::string_view name, JsonDoc args, ReplyFn reply) {
    const CommandSpec* spec = find_command(name);
    if (!spec) {
        reply(std::unexpected("comando sconosciuto: " + std::string(name)));
        return;
    }
    // Lets a command without arguments be called with null. One that requires some then fails with
    // the name of the first missing key instead of "atteso un oggetto".
    if (args.IsNull()) args.SetObject();
    if (auto why = check_call(*spec, args)) {
        reply(std::unexpected(std::move(*why)));
        return;
    }
    if (spec->kind == CommandKind::Sync) {
        reply(run_handler(*spec, app, args));
        return;
    }
    // A std::function must be copyable and a rapidjson document is not, so the task shares the
    // document through a pointer. That also keeps it alive until the handler has returned, along
    // with the views and pointers the arg_ readers give into it.
    auto shared_args = std::make_shared<JsonDoc>(std::move(args));
    // The task holds app by reference, so the App must outlive every queued command. spec needs no
    // such care, as it points into the static table.
    post_async(*app.pools, [spec, &app, shared_args, reply = std::move(reply)] {
        reply(run_handler(*spec, app, *shared_args));
    });
}

// Like the readers below, except arg_json_opt, it dereferences the member unchecked: the key must
// be declared as required, with the matching type, in the command's table entry. The view points
// into args and must not outlive it; copy the text to keep it.
std::string_view arg_string(const JsonValue& args, std::string_view key) {
    return as_view(*find_member(args, key));
}
bool arg_bool(const JsonValue& args, std::string_view key) {
    return find_member(args, key)->GetBool();
}
uint64_t arg_integer(const JsonValue& args, std::string_view key) {
    return find_member(args, key)->GetUint64();
}
uint32_t arg_uint32(const JsonValue& args, std::string_view key) {
    return find_member(args, key)->GetUint();
}
// Whole numbers are converted too, so a position sent as 3 reads as 3.0.
double arg_f64(const JsonValue& args, std::string_view key) {
    return find_member(args, key)->GetDouble();
}
// Read as a double and then rounded to single precision.
float arg_f32(const JsonValue& args, std::string_view key) {
    return static_cast<float>(find_member(args, key)->GetDouble());
}
// Copies the strings, so the result may outlive args; order and duplicates are kept.
std::vector<std::string> arg_string_array(const JsonValue& args, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& e : find_member(args, key)->GetArray())
        out.emplace_back(as_view(e));
    return out;
}
// Absent and null look the same to the handler: both give a null pointer. Otherwise the value
// still belongs to args, and its type is for the handler to test, since the check lets any JSON
// through.
const JsonValue* arg_json_opt(const JsonValue& args, std::string_view key) {
    const JsonValue* v = find_member(args, key);
    return (v && !v->IsNull()) ? v : nullptr;
}

Result<std::string> json_null() {
    return std::string(kJsonNull);
}

} // namespace cadenza
