// The account's own data on the music server: statistics, plan, storage,
// favorites and listening history. Each command sends one authenticated request and
// passes the server's JSON through unchanged; nothing is kept in the core.

#include "core/dispatch.hpp"
#include "profile/commands.hpp"
#include "settings/active_library.hpp"

namespace cadenza {

namespace {

// Statistics, plan and storage read the settings themselves: outside the profile
// library they answer null, in it without a token they fail.
Result<std::string> read_own_data(App& app, const char* path, On402 on402) {
    auto active = active_library(app);
    if (!active) return fail(active.error());
    auto account = server_branch(*active);
    if (!account) return fail(account.error());
    if (!*account) return json_null();
    return send_for_json(server_request(**account, "GET", path), on402);
}

// Favorites and history go through the active profile: none answers null.
Result<std::string> read_shared_data(App& app, const char* path, On402 on402) {
    auto profile = profilo_attivo(app);
    if (!profile) return fail(profile.error());
    if (!*profile) return json_null();
    return send_for_json(server_request(**profile, "GET", path), on402);
}

Result<std::string> change_data(App& app, const char* method, const std::string& path) {
    auto profile = profilo_attivo(app);
    if (!profile) return fail(profile.error());
    if (!*profile) return std::string("false");
    if (auto st = send_for_status(server_request(**profile, method, path), On402::MaxRequired); !st)
        return fail(st.error());
    return std::string("true");
}

} // namespace

Result<std::string> cmd_get_stats(App& app, const JsonValue&) {
    return read_own_data(app, routes::kStats, On402::MaxRequired);
}

Result<std::string> cmd_get_plan(App& app, const JsonValue&) {
    return read_own_data(app, routes::kPlan, On402::ServerError);
}

Result<std::string> cmd_get_storage_usage(App& app, const JsonValue&) {
    return read_own_data(app, routes::kLibraryUsage, On402::ServerError);
}

Result<std::string> cmd_get_favorites(App& app, const JsonValue&) {
    return read_shared_data(app, routes::kFavorites, On402::ServerError);
}

Result<std::string> cmd_get_listen_history(App& app, const JsonValue&) {
    return read_shared_data(app, routes::kHistory, On402::MaxRequired);
}

Result<std::string> cmd_set_favorite(App& app, const JsonValue& args) {
    return change_data(app, arg_bool(args, "on") ? "PUT" : "DELETE",
                       routes::kFavorite + encode_path_segment(arg_string(args, "trackId")));
}

Result<std::string> cmd_clear_listen_history(App& app, const JsonValue&) {
    return change_data(app, "DELETE", routes::kHistory);
}

} // namespace cadenza
