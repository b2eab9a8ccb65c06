#include "platform/secret/secret_store.hpp"

#include <libsecret/secret.h>

namespace cadenza {

namespace {

// One item per user, found by its application attribute.
const SecretSchema* token_schema() {
    static const SecretSchema schema = {
        "com.cadenza.app.AccountToken",
        SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

constexpr const char* kApplication = "com.cadenza.app";

std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "errore sconosciuto";
    if (error) g_error_free(error);
    return text;
}

} // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceStore::load_token() {
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(token_schema(), nullptr, &error, "application", kApplication, nullptr);
    if (error) return std::unexpected(take_message(error));
    if (!secret) return std::optional<std::string>{};
    std::string token(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(token));
}

std::expected<void, std::string> SecretServiceStore::store_token(const std::string& token) {
    GError* error = nullptr;
    gboolean ok =
        secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, "Cadenza: account",
                                   token.c_str(), nullptr, &error, "application", kApplication, nullptr);
    if (error || !ok) return std::unexpected(take_message(error));
    return {};
}

std::expected<void, std::string> SecretServiceStore::delete_token() {
    GError* error = nullptr;
    secret_password_clear_sync(token_schema(), nullptr, &error, "application", kApplication, nullptr);
    if (!error) return {};
    // libsecret reports a failure when the item went away while it was deleting it
    // (another process cleared it first): what was asked, no token, holds all the
    // same. Only a token still there is a failure.
    std::string why = take_message(error);
    if (auto left = load_token(); left && !*left) return {};
    return std::unexpected(std::move(why));
}

} // namespace cadenza
