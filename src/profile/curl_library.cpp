/*
 * Loads libcurl at run time and hands out one table of its functions, so a system without the
 * library gets an error text instead of a program that will not start. The first call of
 * curl_library runs load, which opens the library, looks up each function and initialises curl;
 * later calls get the same table, or the same error, without trying again.
 */
#include "profile/curl_library.hpp"

#include "platform/shared_library.hpp"

namespace cadenza {

namespace {

std::expected<CurlLibrary, std::string> load() {
    auto library = open_shared_library("libcurl.so.4");
    if (!library) return std::unexpected("libreria di rete non disponibile: " + library.error());
    CurlLibrary curl{};
    const char* missing = nullptr;
    // Keeps only the first missing name for the message; the lookup comes before the test of
    // missing, so it still runs for the remaining slots.
    auto need = [&](const char* name, auto& slot) {
        if (!find_function(*library, name, slot) && !missing) missing = name;
    };
#define CADENZA_CURL_FUNCTION(name) need("curl_" #name, curl.name)
    CADENZA_CURL_FUNCTION(global_init);
    CADENZA_CURL_FUNCTION(easy_init);
    CADENZA_CURL_FUNCTION(easy_cleanup);
    CADENZA_CURL_FUNCTION(easy_reset);
    CADENZA_CURL_FUNCTION(easy_setopt);
    CADENZA_CURL_FUNCTION(easy_perform);
    CADENZA_CURL_FUNCTION(easy_getinfo);
    CADENZA_CURL_FUNCTION(easy_strerror);
    CADENZA_CURL_FUNCTION(slist_append);
    CADENZA_CURL_FUNCTION(slist_free_all);
    CADENZA_CURL_FUNCTION(url);
    CADENZA_CURL_FUNCTION(url_cleanup);
    CADENZA_CURL_FUNCTION(url_set);
    CADENZA_CURL_FUNCTION(url_get);
    CADENZA_CURL_FUNCTION(url_strerror);
    CADENZA_CURL_FUNCTION(free);
#undef CADENZA_CURL_FUNCTION
    // Must precede global_init: a function that was not found must not be called.
    if (missing) return std::unexpected(std::string("libreria di rete non disponibile: manca ") + missing);
    // Once per process, before any handle: it is not thread-safe, and the static
    // initialisation around this call runs it exactly once.
    if (CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return std::unexpected(std::string("libreria di rete non disponibile: ") + curl.easy_strerror(rc));
    return curl;
}

} // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
    static const std::expected<CurlLibrary, std::string> loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

} // namespace cadenza
