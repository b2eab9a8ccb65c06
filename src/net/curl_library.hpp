#pragma once
// The libcurl functions the HTTP client uses, from the library opened on first use
// (see base/shared_library.hpp): libcurl and its TLS, compression and
// authentication libraries are some thirty shared objects, loaded by the first
// request rather than before the program starts.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace cadenza {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
};

// The functions, loading and initialising libcurl on the first call; "libreria di
// rete non disponibile: ..." when it cannot be loaded. Later calls answer the same.
std::expected<const CurlLibrary*, std::string> curl_library();

} // namespace cadenza
