/*
 * Fills a table of function pointers from the shared library, runs libcurl's global initialisation
 * through it, and keeps the outcome in a function-local static. Callers reach libcurl through that
 * table.
 */
#include "net/curl_library.hpp"

#include "base/shared_library.hpp"

namespace cadenza {

namespace {

std::expected<CurlLibrary, std::string> load() {
    LibraryLoader library("libcurl.so.4");
    CurlLibrary curl{};
// The member name gives the symbol name: easy_init is looked up as "curl_easy_init" and stored in
// curl.easy_init.
#define CADENZA_CURL_FUNCTION(name) library.need("curl_" #name, curl.name)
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
    // Checked once after the whole list of lookups, and before the first call through any of the
    // pointers.
    if (library.error()) return std::unexpected("libreria di rete non disponibile: " + *library.error());
    // Once per process, before any handle: it is not thread-safe, and the static
    // initialisation around this call runs it exactly once.
    if (CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return std::unexpected(std::string("libreria di rete non disponibile: ") + curl.easy_strerror(rc));
    return curl;
}

} // namespace

// A failure is kept as well, so there is no second attempt in the same process. The pointer refers
// to the static table and must not be freed.
std::expected<const CurlLibrary*, std::string> curl_library() {
    static const std::expected<CurlLibrary, std::string> loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

} // namespace cadenza
