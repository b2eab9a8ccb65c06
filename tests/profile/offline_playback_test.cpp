/*
 * Starts the headless program against a local music server and follows one track from listing to
 * download to playback. Settings are written before launch, so the program comes up already signed
 * in. The calls build on each other: the scan makes srv-42 known, the download stores its bytes,
 * and playback then has to use that copy. The server's request count, two before playback and two
 * after, is the proof.
 */
#include "support/headless.hpp"
#include "support/http_server.hpp"
#include "support/tagged_mp3.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

namespace cadenza::test {
namespace {

// The real program in the server library: a track is downloaded into the offline
// folder once, then played from that local copy without asking the server again.
TEST(OfflineEndToEnd, DownloadedTrackPlaysFromItsLocalCopy) {
    TempAppDirs dirs;
    const auto source = dirs.root.path() / "src" / "tone.mp3";
    make_mp3s(R"([{"path":")" + source.string() + R"(","seconds":3}])");
    TestServer music;
    music.on("GET", "/api/library/tracks",
             Reply{.body = R"([{"id":"srv-42","title":"Brano","artist":"A","durationSecs":3.0}])"});
    music.on("GET", "/api/library/stream/srv-42",
             Reply{.body = read_file(source), .content_type = "audio/mpeg"});
    write_file(dirs.data_dir() / "settings.json",
               R"({"active_source":"profile","server_url":")" + music.url() + R"(","auth_token":"E2E"})");
    // SDL's disk driver writes samples to a file instead of a device, so playback needs no sound
    // hardware.
    Headless app({{"XDG_DATA_HOME", (dirs.root.path() / "data").string()},
                  {"XDG_CACHE_HOME", (dirs.root.path() / "cache").string()},
                  {"SDL_AUDIODRIVER", "disk"},
                  {"SDL_DISKAUDIOFILE", "/dev/null"},
                  {"SDL_DISKAUDIODELAY", "4"}});

    // The server's track list fills the library the queue is resolved from.
    auto listed = app.call("scan_library");
    ASSERT_TRUE(listed.HasMember("ok")) << to_json_text(listed);
    EXPECT_EQ(listed["ok"].Size(), 1u);
    // Replies carry the request number: this is the second call and gets 1002, so a call added
    // earlier shifts the ids expected below.
    EXPECT_EQ(to_json_text(app.call("download_track_offline", R"({"trackId":"srv-42"})")),
              R"({"id":1002,"ok":null})");
    EXPECT_EQ(to_json_text(app.call("list_downloaded_track_ids")), R"({"id":1003,"ok":["srv-42"]})");
    ASSERT_EQ(music.count(), 2u);
    EXPECT_EQ(music.requests()[1].path, "/api/library/stream/srv-42");
    EXPECT_EQ(music.requests()[1].header("Authorization"), "Bearer E2E");
    EXPECT_EQ(read_file(dirs.cache_dir() / "profile_audio" / "srv-42.mp3"), read_file(source));

    EXPECT_EQ(to_json_text(app.call("player_play_tracks",
                                    R"({"trackIds":["srv-42"],"startIndex":0,"shuffle":false})")),
              R"({"id":1004,"ok":null})");
    // Other output lines may arrive before the event, so the predicate returns false for them.
    // currentTrack is checked to be an object before its id is read, because RapidJSON does not
    // allow member lookup on a null.
    const bool playing = app.wait_for_line([](const std::string& line) {
        auto doc = parse_or_die(line);
        if (!doc.HasMember("event") || std::string(doc["event"].GetString()) != "player://state-changed")
            return false;
        const auto& p = doc["payload"];
        return std::string(p["status"].GetString()) == "playing" && p["currentTrack"].IsObject() &&
               std::string(p["currentTrack"]["id"].GetString()) == "srv-42";
    });
    EXPECT_TRUE(playing);
    EXPECT_EQ(music.count(), 2u); // played from the local copy
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

} // namespace
} // namespace cadenza::test
