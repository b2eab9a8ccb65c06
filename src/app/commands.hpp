#pragma once
// Handlers of the the commands that belong to no subsystem; each answers its serialised JSON result.

#include "base/json.hpp"
#include "core/app.hpp"

namespace cadenza {

Result<std::string> cmd_get_app_info(App& app, const JsonValue& args);
Result<std::string> cmd_open_external(App& app, const JsonValue& args);

} // namespace cadenza
