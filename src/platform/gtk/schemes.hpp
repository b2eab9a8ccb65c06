#pragma once
// The "cadenza" URI scheme of the webview, two hosts:
// - cadenza://app/<file>: the page's files, compiled into the program as a
//   GResource, with their content types and the page's Content-Security-Policy;
// - cadenza://covers/<absolute path, percent-encoded>: the asset protocol, files of
//   the covers folder only (platform/linux/assets.hpp), read off the main thread.

#include <webkit2/webkit2.h>

namespace cadenza {

inline constexpr const char* kScheme = "cadenza";
inline constexpr const char* kPageUrl = "cadenza://app/index.html";

// Registers the scheme on the context (main thread, before the first load).
void register_schemes(WebKitWebContext* context);

} // namespace cadenza
