// The account's own data on the music server: statistics, plan, storage,
// favorites and listening history. Each command sends one authenticated request and
// passes the server's JSON through unchanged; nothing is kept in the core.

#include "command_table.hpp"
#include "settings/settings.hpp"
#include "profile/client.hpp"
#include "profile/commands.hpp"

namespace cadenza {

namespace {

constexpr const char* kNotSignedIn = "non hai effettuato l'accesso al profilo";

// Statistics, plan and storage read the settings themselves: outside the profile
// library they answer null, in it without a token they fail.
Result<std::string> read_own_data(App& app, const char* path, On402 on402) {
    auto s = load_settings(app);
    if (!s) return fail(s.error());
    if (!is_profile_mode(*s)) return json_null();
    if (!s->auth_token) return fail_message(kNotSignedIn);
    return send_for_json(server_request({s->server_url, *s->auth_token}, "GET", path), on402);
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
    return read_own_data(app, "/api/me/stats", On402::MaxRequired);
}

Result<std::string> cmd_get_plan(App& app, const JsonValue&) {
    return read_own_data(app, "/api/me/plan", On402::ServerError);
}

Result<std::string> cmd_get_storage_usage(App& app, const JsonValue&) {
    return read_own_data(app, "/api/library/usage", On402::ServerError);
}

Result<std::string> cmd_get_favorites(App& app, const JsonValue&) {
    return read_shared_data(app, "/api/me/favorites", On402::ServerError);
}

Result<std::string> cmd_get_listen_history(App& app, const JsonValue&) {
    return read_shared_data(app, "/api/me/history", On402::MaxRequired);
}

Result<std::string> cmd_set_favorite(App& app, const JsonValue& args) {
    return change_data(app, arg_bool(args, "on") ? "PUT" : "DELETE",
                       "/api/me/favorites/" + encode_path_segment(arg_string(args, "trackId")));
}

Result<std::string> cmd_clear_listen_history(App& app, const JsonValue&) {
    return change_data(app, "DELETE", "/api/me/history");
}

} // namespace cadenza
