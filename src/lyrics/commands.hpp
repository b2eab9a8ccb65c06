#pragma once
// Handlers of the lyrics commands; each answers its serialised JSON result.

#include "base/json.hpp"
#include "core/app.hpp"

namespace cadenza {

Result<std::string> cmd_get_lyrics(App& app, const JsonValue& args);

} // namespace cadenza
