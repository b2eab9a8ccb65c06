#include "app/commands.hpp"

#include "base/config.hpp"
#include "core/dispatch.hpp"

#include <algorithm>
#include <cctype>

namespace cadenza {

namespace {

constexpr const char* kPlatformName =
#if defined(__APPLE__)
    "macos";
#elif defined(_WIN32)
    "windows";
#else
    "linux";
#endif

// The addresses this command opens come from network services (the identity
// service's confirmation page, the release service's page), so only web addresses
// are handed to the system opener: never a file, a custom scheme or a command.
bool is_web_url(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return false;
    auto rest = url.substr(colon + 1);
    if (!rest.starts_with("//") || rest.size() <= 2) return false;
    return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

} // namespace

Result<std::string> cmd_get_app_info(App&, const JsonValue&) {
    JsonOut out;
    out.begin_object();
    out.member("name", kProductName);
    out.member("platform", kPlatformName);
    out.member("version", kVersion);
    out.end_object();
    return out.take();
}

Result<std::string> cmd_open_external(App& app, const JsonValue& args) {
    std::string url(arg_string(args, "url"));
    if (!is_web_url(url))
        return fail_message("indirizzo non consentito: si possono aprire solo pagine http o https");
    if (auto r = app.opener->open_url(url); !r) return fail_message(r.error());
    return json_null();
}

} // namespace cadenza
