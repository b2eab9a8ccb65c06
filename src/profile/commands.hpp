/*
 * Gives every account command one shape: the App and the JSON arguments go in, and a serialised
 * JSON text or an error comes out, so a dispatcher can treat them alike. The sign-in commands keep
 * nothing in memory; what one leaves for the next lies in the stored settings. Signing in through
 * cmd_profile_login, or through cmd_sso_start followed by repeated cmd_sso_poll calls, stores the
 * token and user name and makes the profile the active source, and cmd_profile_logout undoes that.
 */
#pragma once
// Handlers of the account server commands; each answers its serialised JSON result.

#include "base/json.hpp"
#include "core/app.hpp"
#include "settings/active_library.hpp"

#include <filesystem>
#include <string_view>

namespace cadenza {

Result<std::string> cmd_get_active_source(App& app, const JsonValue& args);
Result<std::string> cmd_get_server_url(App& app, const JsonValue& args);
Result<std::string> cmd_get_default_server_url(App& app, const JsonValue& args);
Result<std::string> cmd_set_server_url(App& app, const JsonValue& args);
Result<std::string> cmd_get_profile_username(App& app, const JsonValue& args);
Result<std::string> cmd_profile_login(App& app, const JsonValue& args);
Result<std::string> cmd_profile_logout(App& app, const JsonValue& args);
// The code it answers must be handed back to cmd_sso_poll, while verifyUrl is the page where the
// user approves the sign-in.
Result<std::string> cmd_sso_start(App& app, const JsonValue& args);
Result<std::string> cmd_sso_poll(App& app, const JsonValue& args);
Result<std::string> cmd_download_track_offline(App& app, const JsonValue& args);
// Lists file names without .mp3, so an id that sanitising altered does not come back as itself:
// a.b is stored as a_b, a dot and a hash, and is listed in that form.
Result<std::string> cmd_list_downloaded_track_ids(App& app, const JsonValue& args);
Result<std::string> cmd_get_stats(App& app, const JsonValue& args);
Result<std::string> cmd_get_plan(App& app, const JsonValue& args);
Result<std::string> cmd_get_storage_usage(App& app, const JsonValue& args);
Result<std::string> cmd_get_favorites(App& app, const JsonValue& args);
Result<std::string> cmd_set_favorite(App& app, const JsonValue& args);
Result<std::string> cmd_get_listen_history(App& app, const JsonValue& args);
Result<std::string> cmd_clear_listen_history(App& app, const JsonValue& args);
Result<std::string> cmd_upload_track(App& app, const JsonValue& args);
Result<std::string> cmd_pick_audio_files(App& app, const JsonValue& args);
Result<std::string> cmd_upload_track_path(App& app, const JsonValue& args);
Result<std::string> cmd_fetch_track(App& app, const JsonValue& args);
Result<std::string> cmd_remote_heartbeat(App& app, const JsonValue& args);
Result<std::string> cmd_remote_devices(App& app, const JsonValue& args);
Result<std::string> cmd_remote_command(App& app, const JsonValue& args);
Result<std::string> cmd_remote_bye(App& app, const JsonValue& args);
Result<std::string> cmd_remote_set_output(App& app, const JsonValue& args);
Result<std::string> cmd_check_update(App& app, const JsonValue& args);

// The file-name header of an upload: ASCII letters, digits, "-", "." and "_" stay,
// every other byte becomes "%" and two upper-case hex digits.
std::string encode_filename(std::string_view name);
// Sends one local file to the account's library; answers the server's JSON reply.
Result<std::string> upload_track(App& app, const Profile& profile, const std::filesystem::path& path);

} // namespace cadenza
