// The whole program against hostile input: request lines, data files found at
// start, and servers that misbehave on purpose. Each case must leave the program
// answering, and ending cleanly when its input ends.

#include "base/json.hpp"

#include "support/headless.hpp"
#include "support/http_server.hpp"
#include "support/tagged_mp3.hpp"
#include "support/temp.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace cadenza::test {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> app_env(const TempAppDirs& dirs,
                                           std::map<std::string, std::string> more = {}) {
    more["XDG_DATA_HOME"] = (dirs.root.path() / "data").string();
    more["XDG_CACHE_HOME"] = (dirs.root.path() / "cache").string();
    return more;
}

std::string error_of(const JsonDoc& reply) {
    return reply.HasMember("error") ? std::string(as_view(reply["error"])) : std::string();
}

void write_profile_settings(const TempAppDirs& dirs, const std::string& server_url) {
    write_file(dirs.data_dir() / "settings.json",
               R"({"active_source":"profile","server_url":")" + server_url + R"(","auth_token":"E2E"})");
}

TEST(HostileLines, DeepNestingAndNulBytesAreRefusedAndTheBridgeGoesOn) {
    TempAppDirs dirs;
    Headless app(app_env(dirs));
    const std::string lines[] = {
        std::string(100'000, '['),
        R"({"id":1,"cmd":"get_app_info","args":)" + std::string(100'000, '{'),
        std::string(R"({"id":2,"cmd":"get_app_info"})") + '\0' + R"({"id":3,"cmd":"get_app_info"})",
    };
    for (const auto& line : lines) {
        app.send_line(line);
        auto reply = app.read_line();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(parse_or_die(*reply).HasMember("error")) << reply->substr(0, 200);
    }
    EXPECT_TRUE(app.call("get_app_info").HasMember("ok"));
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

// A data file that is a FIFO, or whose JSON nests without end, reads as its
// default: the program starts, answers and ends.
TEST(HostileFiles, OddDataFilesReadAsTheirDefaults) {
    const std::string names[] = {"settings.json", "playlists.json", "lyrics_cache.json", "scan_cache.json"};
    const std::function<void(const fs::path&)> damage[] = {
        [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
        [](const fs::path& p) { write_file(p, std::string(200'000, '[')); },
        [](const fs::path& p) { write_file(p, R"({"a":)" + std::string(100'000, '{')); },
    };
    for (const auto& name : names) {
        for (const auto& make : damage) {
            TempAppDirs dirs;
            fs::create_directories(dirs.data_dir());
            make(dirs.data_dir() / name);
            Headless app(app_env(dirs));
            EXPECT_TRUE(app.call("get_app_info").HasMember("ok")) << name;
            EXPECT_EQ(to_json_text(app.call("get_active_source")["ok"]), R"("device")") << name;
            EXPECT_EQ(to_json_text(app.call("get_playlists")["ok"]), "[]") << name;
            app.close_input();
            EXPECT_EQ(app.wait(), 0) << name;
        }
    }
}

// Replies that would crash a recursive reader or cost many times their size in
// memory fail their command as unreadable.
TEST(HostileServers, HugeOrDeepRepliesFailTheirCommand) {
    TempAppDirs dirs;
    TestServer server;
    server.on("GET", "/api/releases/cadenza/latest", Reply{.body = std::string(100'000, '[')});
    std::string tiny = "[0";
    for (int i = 0; i < 3'000'000; ++i)
        tiny += ",0";
    tiny += "]";
    server.on("GET", "/api/library/tracks", Reply{.body = tiny});
    server.on("GET", "/api/me/stats", Reply{.body = "[" + std::string(20u << 20, ' ') + "]"});
    write_profile_settings(dirs, server.url());
    Headless app(app_env(dirs, {{"CADENZA_RELEASES_URL", server.url()}}));

    const std::pair<const char*, const char*> cases[] = {
        {"check_update", "nested too deeply"},
        {"scan_library", "too many values"},
        {"get_stats", "risposta troppo grande"},
    };
    for (const auto& [cmd, why] : cases) {
        auto reply = app.call(cmd);
        EXPECT_NE(error_of(reply).find(why), std::string::npos) << cmd << ": " << to_json_text(reply);
    }
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

// Requests held by a silent release service and pickers nobody answers leave
// threads for the local commands, and end when the input ends.
TEST(HostileServers, HeldRequestsAndPickersDoNotStarveLocalCommands) {
    TempAppDirs dirs;
    TestServer silent;
    silent.on("GET", "/api/releases/cadenza/latest", Reply{.body = "{}", .delay = std::chrono::seconds(120)});
    Headless app(app_env(dirs, {{"CADENZA_RELEASES_URL", silent.url()}, {"CADENZA_HTTP_STALL_SECS", "5"}}));
    constexpr int kHeld = 40;
    for (int i = 0; i < kHeld; ++i) {
        app.send_line(R"({"id":"u)" + std::to_string(i) + R"(","cmd":"check_update"})");
        app.send_line(R"({"id":"p)" + std::to_string(i) + R"(","cmd":"set_music_folder"})");
    }
    // A local asynchronous command answers before any held request gives up.
    app.send_line(R"({"id":"local","cmd":"get_playlists"})");
    int picks = 0;
    for (;;) {
        auto line = app.read_line();
        ASSERT_TRUE(line);
        auto doc = parse_or_die(*line);
        if (doc.HasMember("id")) {
            ASSERT_EQ(to_json_text(doc["id"]), R"("local")") << *line;
            EXPECT_EQ(to_json_text(doc["ok"]), "[]");
            break;
        }
        ++picks; // a picker waiting for its answer
    }
    EXPECT_LE(picks, kHeld);
    // The held requests end by the stall rule, the pickers when the input ends.
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

TEST(HostileServers, ATokenThatWouldInjectHeadersIsRefusedAtSignIn) {
    TempAppDirs dirs;
    TestServer server;
    server.on("POST", "/api/auth/login", Reply{.body = R"({"token":"T\r\nX-Evil: 1"})"});
    Headless app(app_env(dirs));
    app.call("set_server_url", R"({"url":")" + server.url() + R"("})");
    auto reply = app.call("profile_login", R"({"username":"anna","password":"p"})");
    EXPECT_NE(error_of(reply).find("token non utilizzabile"), std::string::npos) << to_json_text(reply);
    EXPECT_EQ(to_json_text(app.call("get_active_source")["ok"]), R"("device")");
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

// What saves killed mid-write left beside the data files is gone after a start.
TEST(HostileFiles, TemporariesOfKilledSavesGoAtStart) {
    TempAppDirs dirs;
    fs::create_directories(dirs.data_dir() / "covers");
    const fs::path stale[] = {dirs.data_dir() / "playlists.json.999999999.1.tmp",
                              dirs.data_dir() / "covers" / "c0ffee.jpg.999999999.2.tmp"};
    for (const auto& path : stale)
        write_file(path, "{");
    Headless app(app_env(dirs));
    EXPECT_TRUE(app.call("get_app_info").HasMember("ok"));
    // Removed in the background while the program runs.
    for (const auto& path : stale)
        EXPECT_TRUE(wait_until([&] { return !fs::exists(path); })) << path << " is still there";
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

TEST(HostileFiles, UploadsReadOnlyRegularFiles) {
    TempAppDirs dirs;
    TestServer server;
    server.on("POST", "/api/library/upload", Reply{.body = R"({"track":{}})"});
    write_profile_settings(dirs, server.url());
    ASSERT_EQ(::mkfifo((dirs.root.path() / "fifo.mp3").c_str(), 0600), 0);
    Headless app(app_env(dirs));
    for (const fs::path& path : {dirs.root.path(), dirs.root.path() / "fifo.mp3", fs::path("/dev/zero")}) {
        auto reply = app.call("upload_track_path", R"({"path":")" + path.string() + R"("})");
        EXPECT_NE(error_of(reply).find("non e' un file regolare"), std::string::npos) << to_json_text(reply);
    }
    EXPECT_EQ(server.count(), 0u);
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

// The largest sleep time keeps playing instead of overflowing the clock and
// pausing at the engine's next pass: the track plays to its end.
TEST(HostileLines, TheLargestSleepTimeDoesNotPauseAtOnce) {
    TempAppDirs dirs;
    const auto folder = dirs.root.path() / "music";
    make_mp3s(R"([{"path":")" + (folder / "a.mp3").string() + R"(","seconds":4}])");
    write_file(dirs.data_dir() / "settings.json", R"({"music_folder":")" + folder.string() + R"("})");
    Headless app(app_env(dirs, {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/dev/null"}}));
    ASSERT_EQ(app.call("scan_library")["ok"].Size(), 1u);
    ASSERT_TRUE(app.call("player_set_sleep_timer", R"({"minutes":4294967295})").HasMember("ok"));
    ASSERT_TRUE(app.call("player_play_tracks", R"({"trackIds":["a.mp3"],"startIndex":0,"shuffle":false})")
                    .HasMember("ok"));
    // Every state the engine reports until the track has played out.
    std::vector<std::string> statuses;
    auto note = [&](const std::string& line) {
        if (line.find("player://state-changed") == std::string::npos) return;
        statuses.emplace_back(as_view(parse_or_die(line)["payload"]["status"]));
    };
    for (const auto& line : app.others)
        note(line);
    while (statuses.empty() || statuses.back() != "stopped") {
        auto line = app.read_line();
        ASSERT_TRUE(line) << ::testing::PrintToString(statuses);
        note(*line);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"playing", "stopped"}));
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

} // namespace
} // namespace cadenza::test
