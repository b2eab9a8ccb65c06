#pragma once
// Shared set-up of the network tests: an application on fresh data folders with an
// in-memory credential store, a recording loopback server, and the sign-in state
// written the way the settings commands would leave it.

#include "base/json.hpp"
#include "support/app.hpp"
#include "support/http_server.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cadenza::test {

struct NetFixture : ::testing::Test {
    TempAppDirs dirs;
    TestServer server;
    TestApp t;

    NetFixture() {
        t.app->config.identity_url = server.url();
        t.app->config.default_server_url = "https://default.example";
        t.app->config.lrclib_url = server.url();
        t.app->config.releases_url = server.url();
        t.app->config.site_url = "https://cadenza.example";
    }

    // Profile library with the given server address and token.
    void sign_in(const std::string& server_url, const std::string& token = "tok") {
        write_settings("profile", server_url);
        t.credentials.set_token(token);
    }
    void sign_in() { sign_in(server.url()); }

    void write_settings(const std::string& source, const std::string& server_url) {
        JsonPrettyOut out;
        out.begin_object().member("active_source", source).member("server_url", server_url).end_object();
        write_file(dirs.data_dir() / "settings.json", out.take());
    }

    std::string settings_text() { return read_file(dirs.data_dir() / "settings.json"); }

    CommandReply call(std::string_view name, std::string_view args = "{}") { return t.call(name, args); }
};

// The error text of a reply that must have failed.
inline std::string error_of(const CommandReply& r) {
    return r ? "<ok: " + *r + ">" : r.error();
}
inline std::string ok_of(const CommandReply& r) {
    return r ? *r : "<error: " + r.error() + ">";
}

} // namespace cadenza::test
