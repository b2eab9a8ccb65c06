// The player commands through the dispatcher: track ids resolved against the
// library, and the answers when the engine is gone.

#include "engine_fixture.hpp"
#include "settings/settings.hpp"

namespace cadenza::test {
namespace {

// Puts three five-second MP3s and matching library records on top of the running engine, then
// drives it by command name and JSON arguments instead of sending PlayerCommand values as the
// engine tests do. A test passes only track ids, so what reaches the queue shows how the command
// layer resolved them.
class PlayerCommandsTest : public EngineTest {
  protected:
    // The engine is already running when the library is filled, so ids have to be resolved when a
    // command arrives.
    void SetUp() override {
        start();
        root = files.path() / "musica";
        std::vector<TrackDto> tracks;
        for (const char* id : {"a.mp3", "b.mp3", "sub/c.mp3"}) {
            // An id is the file's path relative to the root: "sub/c.mp3" needs the folder
            // musica/sub before the file can be made.
            std::filesystem::create_directories((root / id).parent_path());
            make_mp3(root / id, {.secs = 5});
            TrackDto t;
            t.id = id;
            t.title = std::string("Titolo ") + id;
            t.artist = "Artista";
            t.duration_secs = 5.0;
            tracks.push_back(t);
        }
        replace_library(t.app->library, root, tracks);
    }

    // Success is the JSON text null, not an empty answer. The ASSERT leaves only this helper,
    // which is enough to keep *r from being read on an error.
    void expect_null(std::string_view name, std::string_view args) {
        auto r = t.call(name, args);
        ASSERT_TRUE(r) << name << ": " << r.error();
        EXPECT_EQ(*r, "null") << name;
    }
    // Ids of the last queue event.
    std::vector<std::string> last_queue(std::size_t from) {
        // Waits for a queue event at index `from` or later. To see the effect of one command, take
        // count() before sending it; with 0 an event of an earlier command can match.
        auto i = log.wait_for_name(kEventQueueChanged, from);
        // A timeout gives a marker rather than an empty list, otherwise the tests that expect an
        // empty queue would pass when no event came.
        if (!i) return {"(none)"};
        auto d = payload(log.all()[*i]);
        std::vector<std::string> ids;
        // A "*" after the id marks a manual entry, so one string comparison covers both order and
        // flag.
        for (const auto& item : d["queue"].GetArray())
            ids.push_back(std::string(as_view(item["id"])) + (item["manual"].GetBool() ? "*" : ""));
        return ids;
    }

    std::filesystem::path root;
};

TEST_F(PlayerCommandsTest, PlayTracksResolvesKnownIdsAndIndexesTheResolvedList) {
    // The unknown id is dropped first, leaving a.mp3 and sub/c.mp3; startIndex 1 then means
    // sub/c.mp3. Counted in the list as sent, 1 would be "nessuno".
    expect_null("player_play_tracks",
                R"({"trackIds":["a.mp3","nessuno","sub/c.mp3"],"startIndex":1,"shuffle":false})");
    expect_null("player_pause", "{}"); // keeps the short track current until checked
    // The search begins at event 0, so the playing state is found even if the pause has already
    // been reported.
    ASSERT_TRUE(wait_state("playing", "sub/c.mp3"));
    EXPECT_EQ(last_queue(0), (std::vector<std::string>{"a.mp3", "sub/c.mp3"}));
    for (const auto& e : log.all())
        EXPECT_EQ(e.payload.find(root.string()), std::string::npos) << "file paths never reach the page";
    auto snap_json = t.call("player_get_snapshot");
    ASSERT_TRUE(snap_json);
    auto d = parse_or_die(*snap_json);
    EXPECT_EQ(d["currentIndex"].GetUint(), 1u);
    EXPECT_EQ(std::string(as_view(d["currentTrack"]["title"])), "Titolo sub/c.mp3");
}

TEST_F(PlayerCommandsTest, ShuffleStartsAtTheFirstOfAPermutation) {
    // startIndex 2 has no say here: with shuffle the current track is whichever comes first in the
    // shuffled queue, index 0.
    expect_null("player_play_tracks",
                R"({"trackIds":["a.mp3","b.mp3","sub/c.mp3"],"startIndex":2,"shuffle":true})");
    expect_null("player_pause", "{}");
    auto ids = last_queue(0);
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(wait_state("playing", ids[0]));
    // Sorting comes after ids[0] has been used as the track to wait for. The sorted list shows
    // that no track was lost or doubled, whatever the order was.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a.mp3", "b.mp3", "sub/c.mp3"}));
    EXPECT_EQ(snap().current_index, 0u);
}

TEST_F(PlayerCommandsTest, NothingResolvableStopsPlayback) {
    expect_null("player_play_tracks", R"({"trackIds":["a.mp3"],"startIndex":0,"shuffle":false})");
    ASSERT_TRUE(wait_state("playing", "a.mp3"));
    // Taken before the command, so that the queue event of the first play, which lists a.mp3,
    // can't answer the checks below.
    auto from = count();
    expect_null("player_play_tracks", R"({"trackIds":["x","y"],"startIndex":0,"shuffle":false})");
    ASSERT_TRUE(wait_state("stopped", "-", from));
    EXPECT_EQ(last_queue(from), std::vector<std::string>{});

    // Without a music folder nothing resolves either.
    TrackDto orphan;
    orphan.id = "a.mp3";
    // The id is known this time, but with no root there is no file path to give the engine.
    replace_library(t.app->library, std::nullopt, {orphan});
    from = count();
    expect_null("player_play_tracks", R"({"trackIds":["a.mp3"],"startIndex":0,"shuffle":false})");
    EXPECT_EQ(last_queue(from), std::vector<std::string>{});
}

TEST_F(PlayerCommandsTest, EnqueueAndPlayNextMarkHandQueuedEntries) {
    expect_null("player_play_tracks", R"({"trackIds":["a.mp3"],"startIndex":0,"shuffle":false})");
    expect_null("player_pause", "{}");
    ASSERT_TRUE(wait_state("playing", "a.mp3"));
    auto from = count();
    // Unknown ids are answered with null like known ones; the only sign of them is that the queue
    // stays as it was.
    expect_null("player_enqueue", R"({"trackId":"sconosciuto","manual":true})");
    expect_null("player_play_next_track", R"({"trackId":"sconosciuto"})");
    // An event that must not come can't be waited for, so the engine gets a fixed time in which it
    // could have sent one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = from; i < count(); ++i)
        EXPECT_NE(log.all()[i].name, kEventQueueChanged) << "an unknown id changes nothing";

    // Queue after each step: a, b; then a, c*, b, as a manual entry goes ahead of the ones not
    // queued by hand; then a, b*, c*, b, as play-next goes right after the current track. The same
    // id may appear twice.
    expect_null("player_enqueue", R"({"trackId":"b.mp3","manual":false})");
    expect_null("player_enqueue", R"({"trackId":"sub/c.mp3","manual":true})");
    expect_null("player_play_next_track", R"({"trackId":"b.mp3"})");
    // Commands are answered before the engine has necessarily carried them out, so the snapshot is
    // read only once an event shows all four entries.
    ASSERT_TRUE(log.wait_for(
        [&](const RecordedEvent& e) {
            return e.name == kEventQueueChanged && payload(e)["queue"].Size() == 4;
        },
        from));
    EXPECT_EQ(snap().queue.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& q : snap().queue)
        ids.push_back(q.id + (q.manual ? "*" : ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"a.mp3", "b.mp3*", "sub/c.mp3*", "b.mp3"}));
}

TEST_F(PlayerCommandsTest, ProfileTracksWithoutTokenOrCopyAreSkipped) {
    auto settings_file = dirs.data_dir() / "settings.json";
    const char* cases[] = {
        R"({"music_folder":null,"active_source":"profile","server_url":"http://127.0.0.1:9",)"
        R"("auth_token":null,"profile_username":null})",
        // A token, but the copy cannot be fetched: the track is skipped, not an error.
        R"({"music_folder":null,"active_source":"profile","server_url":"http://127.0.0.1:9",)"
        R"("auth_token":"gettone","profile_username":"u"})",
    };
    for (const char* settings : cases) {
        // The library from SetUp still holds a.mp3 and its file, so the empty queue comes from the
        // profile settings, rewritten while the engine runs.
        write_file(settings_file, settings);
        auto from = count();
        expect_null("player_play_tracks", R"({"trackIds":["a.mp3"],"startIndex":0,"shuffle":false})");
        EXPECT_EQ(last_queue(from), std::vector<std::string>{}) << settings;
    }
}

// Accepted values answer null; anything else is refused with the argument named,
// in the dispatcher's own wording for a mistyped argument.
TEST_F(PlayerCommandsTest, ReplayGainArgumentsAreChecked) {
    // Both ends of each range are accepted: -15 and 15 for preampDb, -15 for fallbackDb with 0 as
    // its upper end.
    for (const char* ok : {R"({"mode":"off","preampDb":0,"fallbackDb":0})",
                           R"({"mode":"track","preampDb":-15,"fallbackDb":-15})",
                           R"({"mode":"album","preampDb":15,"fallbackDb":-0.5})"})
        expect_null("player_set_replay_gain", ok);
    struct Case {
        const char* args;
        const char* error;
    };
    const std::string prefix = "argomento non valido per player_set_replay_gain: ";
    // Each entry has a single wrong argument, so the message can name only that one. Modes are
    // case-sensitive, and a number in quotes is not converted.
    const Case refused[] = {
        {R"({"mode":"Track","preampDb":0,"fallbackDb":0})",
         "mode deve essere \"off\", \"track\" o \"album\""},
        {R"({"mode":"","preampDb":0,"fallbackDb":0})", "mode deve essere \"off\", \"track\" o \"album\""},
        {R"({"mode":"track","preampDb":15.5,"fallbackDb":0})", "preampDb deve essere tra -15 e 15"},
        {R"({"mode":"track","preampDb":-16,"fallbackDb":0})", "preampDb deve essere tra -15 e 15"},
        {R"({"mode":"track","preampDb":0,"fallbackDb":0.5})", "fallbackDb deve essere tra -15 e 0"},
        {R"({"mode":"track","preampDb":0,"fallbackDb":-15.01})", "fallbackDb deve essere tra -15 e 0"},
        {R"({"mode":"track","preampDb":"0","fallbackDb":0})", "preampDb deve essere un numero"},
    };
    for (const auto& c : refused) {
        auto r = t.call("player_set_replay_gain", c.args);
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error(), prefix + c.error) << c.args;
    }
    // A missing argument has a wording of its own, without the prefix used above.
    auto missing = t.call("player_set_replay_gain", R"({"mode":"track","preampDb":0})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "argomento mancante per player_set_replay_gain: fallbackDb");
}

TEST(PlayerWithoutDevice, EngineEndsAndCommandsSaySo) {
    TempAppDirs dirs;
    Headless h(std::map<std::string, std::string>{{"SDL_AUDIODRIVER", "nessun-driver"}});
    // The engine gives up at start; until then a command may still be queued.
    std::string error;
    // player_play is repeated until it fails, since early calls may still succeed. If no error
    // ever comes, `error` stays empty and the comparison below fails.
    wait_until([&] {
        auto r = h.call("player_play");
        if (r.HasMember("error")) error = as_view(r["error"]);
        return !error.empty();
    });
    EXPECT_EQ(error, "motore audio non raggiungibile");
    for (const char* cmd :
         {"player_pause", "player_next", "player_clear_queue", "player_cancel_sleep_timer"}) {
        auto r = h.call(cmd);
        ASSERT_TRUE(r.HasMember("error")) << cmd;
        EXPECT_EQ(std::string(as_view(r["error"])), "motore audio non raggiungibile");
    }
    auto seek = h.call("player_seek", R"({"positionSecs":3})");
    EXPECT_EQ(std::string(as_view(seek["error"])), "motore audio non raggiungibile");
    // The snapshot still answers without an engine, with the idle state. The comparison is on
    // text, so member order and the form 0.0 count too.
    auto snap = h.call("player_get_snapshot");
    EXPECT_EQ(to_json_text(snap["ok"]),
              R"({"status":"stopped","currentTrack":null,"positionSecs":0.0,"durationSecs":0.0,"volume":1.0,)"
              R"("queue":[],"currentIndex":null})");
    // Losing the audio engine is not a failure of the program: it still exits with 0.
    EXPECT_EQ(h.wait(), 0);
}

// The program ends as soon as its input does, while a track plays, and what was
// sent before the end is still carried out and reported first.
TEST(PlayerHeadlessExit, CommandsSentBeforeTheEndAreReported) {
    TempAppDirs dirs;
    const auto music = dirs.root.path() / "musica";
    std::filesystem::create_directories(music);
    // At about twelve times real time, 30 seconds of audio last some two and a half seconds,
    // enough for the track to be still playing when the input closes.
    make_mp3(music / "a.mp3", {.secs = 30});
    write_file(dirs.data_dir() / "settings.json", R"({"music_folder":")" + music.string() + "\"}");
    Headless h(std::map<std::string, std::string>{
        {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/dev/null"}, {"SDL_DISKAUDIODELAY", "4"}});
    // The scan has to come before playing: it puts a.mp3 into the library that the id is looked up
    // in.
    ASSERT_EQ(h.call("scan_library")["ok"].Size(), 1u);
    ASSERT_TRUE(h.call("player_play_tracks", R"({"trackIds":["a.mp3"],"startIndex":0,"shuffle":false})")
                    .HasMember("ok"));
    // Sent without waiting for the answers, so the input can end while both commands are still
    // pending.
    h.send_line(R"({"id":1,"cmd":"player_pause"})");
    h.send_line(R"({"id":2,"cmd":"player_set_volume","args":{"volume":0.5}})");
    h.close_input();

    // Lines set aside during the earlier calls come first, then the rest up to the end of output,
    // which keeps the events in order.
    std::vector<std::string> lines = h.others;
    while (auto line = h.read_line())
        lines.push_back(*line);
    EXPECT_EQ(h.wait(), 0);
    std::string last_status;
    double last_volume = -1;
    for (const auto& line : lines) {
        auto doc = parse_or_die(line);
        // Answers to commands carry no "event" member and are passed over; testing for it first
        // keeps doc["event"] from being read on them.
        if (!doc.HasMember("event") || as_view(doc["event"]) != kEventStateChanged) continue;
        last_status = as_view(doc["payload"]["status"]);
        last_volume = doc["payload"]["volume"].GetDouble();
    }
    // The volume change was sent after the pause, so the last state event has to show both:
    // paused, and 0.5, which a float holds exactly.
    EXPECT_EQ(last_status, "paused");
    EXPECT_EQ(last_volume, 0.5);
}

} // namespace
} // namespace cadenza::test
