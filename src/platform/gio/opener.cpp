/*
 * Hands the address to the default handler for its URI scheme; on failure, GIO's message is copied
 * into the result before the GError is freed.
 */
#include "platform/gio/opener.hpp"

#include <gio/gio.h>

namespace cadenza {

std::expected<void, std::string> GioOpener::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error && error->message ? error->message : "impossibile aprire l'indirizzo";
        if (error) g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return {};
}

} // namespace cadenza
