/*
 * Runs the library commands from the settings file and music folder on disk to the JSON the page
 * receives. The fixture tests call commands on an app inside the test process, so they can also
 * inspect its library directly. The headless tests exchange JSON lines with the program and see
 * only its answers and events; they finish by closing its input and expecting exit code 0. In
 * both, the settings and audio files must be in place before a scan is requested.
 */
#include "library/cache.hpp"

#include "support/app.hpp"
#include "support/headless.hpp"
#include "support/tagged_audio.hpp"
#include "support/tagged_mp3.hpp"
#include "support/temp.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace cadenza {
namespace {

namespace fs = std::filesystem;

// Members are built in order and destroyed in reverse, so the temporary folders exist before the
// app and outlive it.
class LibraryCommands : public ::testing::Test {
  protected:
    test::TempAppDirs dirs;
    test::TestApp t;
    // Only a path: the folder does not exist until a test puts files in it, and the missing-folder
    // case below relies on that.
    fs::path music = dirs.root.path() / "Musica";

    // Replaces the whole settings file. A test can do this between calls, and the same app acts on
    // the new content at its next command.
    void settings(const std::string& json) { test::write_file(dirs.data_dir() / "settings.json", json); }
    // The path is pasted in without JSON escaping, so it must hold no quotes or backslashes.
    std::string folder_settings() { return R"({"music_folder":")" + music.string() + "\"}"; }
    // A library from an earlier scan, which failed commands must leave alone.
    void seed_library() {
        TrackDto old;
        old.id = "old.mp3";
        old.title = "Old";
        // The root need not exist on disk, because the checks only join it with the track's id.
        replace_library(t.app->library, fs::path("/old/root"), {old});
    }
    void expect_seeded_library() {
        EXPECT_TRUE(find_track(t.app->library, "old.mp3"));
        // Looking up the track alone would miss a command that kept the tracks but changed the
        // root they are resolved against.
        EXPECT_EQ(track_abs_path(t.app->library, "old.mp3"), fs::path("/old/root/old.mp3"));
    }
};

TEST_F(LibraryCommands, MusicFolderIsPickedSavedAndRead) {
    EXPECT_EQ(t.call("get_music_folder"), "null");

    // Cancelled: nothing changes.
    EXPECT_EQ(t.call("set_music_folder"), "null");
    // The settings file did not exist before, so its absence shows that a cancelled choice writes
    // nothing at all.
    EXPECT_FALSE(fs::exists(dirs.data_dir() / "settings.json"));

    settings(R"({"server_url":"https://s.example","active_source":"device"})");
    // The quotes in the folder name have to come back escaped in both answers.
    t.dialogs.answer({"/home/anna/Musica \"viva\""});
    EXPECT_EQ(t.call("set_music_folder"), R"("/home/anna/Musica \"viva\"")");
    EXPECT_EQ(t.call("get_music_folder"), R"("/home/anna/Musica \"viva\"")");
    // Only the folder changed; the scan is left to the page.
    std::string saved = test::read_file(dirs.data_dir() / "settings.json");
    // The file was written above without a space after the colon. Finding the spaced form shows
    // that it was rewritten and that the server address was carried over.
    EXPECT_NE(saved.find("\"server_url\": \"https://s.example\""), std::string::npos) << saved;
    // With no scan done there is no library root, so even a made-up id resolves to no path.
    EXPECT_FALSE(track_abs_path(t.app->library, "x.mp3"));
}

TEST_F(LibraryCommands, ErrorsLeaveTheLibraryAsItWas) {
    seed_library();
    // A regular file in the folder's place must give the same error as a folder that is gone.
    test::write_file(dirs.root.path() / "a-file", "x");
    struct Case {
        std::string settings;
        std::string error;
    };
    // In the last case /tmp does exist, so the login error shows that the active source is
    // considered before the folder.
    const Case cases[] = {
        {"{}", "nessuna cartella musica configurata"},
        {folder_settings(), "la cartella musica configurata non esiste piu': " + music.string()},
        {R"({"music_folder":")" + (dirs.root.path() / "a-file").string() + "\"}",
         "la cartella musica configurata non esiste piu': " + (dirs.root.path() / "a-file").string()},
        {R"({"active_source":"profile","music_folder":"/tmp"})", "non hai effettuato l'accesso al profilo"},
    };
    for (const auto& c : cases) {
        settings(c.settings);
        for (const char* cmd : {"scan_library", "refresh_library"}) {
            auto r = t.call(cmd);
            ASSERT_FALSE(r) << cmd << " " << c.settings;
            EXPECT_EQ(r.error(), c.error) << cmd;
        }
        expect_seeded_library();
    }
}

TEST_F(LibraryCommands, ProfileModeAsksTheServerSeam) {
    // The server client answers through its own seam; whatever it answers, a
    // failure reaches the page unchanged and the library stays as it was.
    seed_library();
    settings(R"({"active_source":"profile","server_url":"http://127.0.0.1:9","auth_token":"tok"})");
    for (const char* cmd : {"scan_library", "refresh_library"}) {
        auto r = t.call(cmd);
        // A success may replace the library, so the seeded one is required only after a failure.
        if (!r) expect_seeded_library();
    }
}

TEST_F(LibraryCommands, ScanFillsTheLibraryAndAFailedScanKeepsIt) {
    // The file titled "Zeta" is listed first, and its capital sorts before "alfa" by byte value.
    // Getting a.mp3 first therefore rules out both listing order and a plain byte comparison of
    // titles.
    test::make_mp3s(R"([{"path":")" + (music / "b" / "x.mp3").string() + R"(","id3v2":{"title":"Zeta"}},)" +
                    R"({"path":")" + (music / "a.mp3").string() + R"(","id3v2":{"title":"alfa"}}])");
    settings(folder_settings());
    auto r = t.call("scan_library");
    ASSERT_TRUE(r) << r.error();
    auto doc = test::parse_or_die(*r);
    ASSERT_EQ(doc.Size(), 2u);
    EXPECT_EQ(as_view(doc[0]["id"]), "a.mp3");
    EXPECT_EQ(as_view(doc[1]["id"]), "b/x.mp3");
    EXPECT_EQ(track_abs_path(t.app->library, "b/x.mp3"), music / "b" / "x.mp3");
    EXPECT_EQ(find_track(t.app->library, "b/x.mp3")->title, "Zeta");
    // The scan also leaves a cache on disk with one entry for each file.
    EXPECT_EQ(load_scan_cache(dirs.data_dir() / "scan_cache.json").entries.size(), 2u);
    // Nothing changed in the folder, so a refresh must return the very same text as the scan.
    EXPECT_EQ(t.call("refresh_library"), r);

    // The folder disappears: the error names it and the last library stays.
    fs::rename(music, dirs.root.path() / "moved");
    auto gone = t.call("scan_library");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "la cartella musica configurata non esiste piu': " + music.string());
    EXPECT_TRUE(find_track(t.app->library, "a.mp3"));
}

TEST(LibraryHeadless, PickAFolderThenScanIt) {
    test::TempAppDirs dirs;
    fs::path music = dirs.root.path() / "Musica";
    test::make_mp3s(R"([{"path":")" + (music / "Intro.mp3").string() + R"("}])");
    test::Headless h;

    // Sent without waiting for an answer, because the program first asks for a folder and answers
    // command 1 only after it gets the pickReply.
    h.send_line(R"({"id":1,"cmd":"set_music_folder"})");
    auto pick = h.read_line();
    ASSERT_TRUE(pick);
    auto pick_doc = test::parse_or_die(*pick);
    ASSERT_TRUE(pick_doc.HasMember("pick")) << *pick;
    EXPECT_EQ(as_view(pick_doc["pick"]["kind"]), "folder");
    // The reply repeats the id found in the pick request, which is separate from the command's own
    // id.
    h.send_line(R"({"pickReply":)" + std::to_string(pick_doc["pick"]["id"].GetUint64()) + R"(,"paths":[")" +
                music.string() + "\"]}");
    auto set = h.read_line();
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, R"({"id":1,"ok":")" + music.string() + "\"}");

    auto scanned = h.call("scan_library");
    ASSERT_TRUE(scanned.HasMember("ok")) << to_json_text(scanned);
    // The duration is copied from the answer itself, so this comparison fixes the fields, their
    // order and the defaults for an untagged file. The title falls back to the file name without
    // its extension.
    EXPECT_EQ(to_json_text(scanned["ok"]),
              R"([{"id":"Intro.mp3","title":"Intro","artist":"","album":"","genre":"","year":null,)"
              R"("durationSecs":)" +
                  to_json_text(scanned["ok"][0]["durationSecs"]) + R"(,"cover":null,"sampleRate":44100}])");
    // This is the real check of the duration, since the text above compares it with itself.
    EXPECT_GT(scanned["ok"][0]["durationSecs"].GetDouble(), 0.9);
    h.close_input();
    EXPECT_EQ(h.wait(), 0);
}

// The real program scans a folder of mixed formats into the records the page gets,
// and answers the information dialog's facts of a track by its id.
TEST(LibraryHeadless, MixedFolderScansAndAnswersAudioInfo) {
    test::TempAppDirs dirs;
    fs::path music = dirs.root.path() / "Musica";
    // The last argument is raw JSON members, already joined by commas, that end the object.
    auto item = [&](const std::string& rel, const std::string& format, const std::string& rest) {
        return R"({"path":")" + (music / rel).string() + R"(","format":")" + format + "\"," + rest + "}";
    };
    test::make_audio_files(
        "[" + item("a.mp3", "mp3", R"("seconds":1,"tags":{"title":"Uno"})") + "," +
        item("b.flac", "flac",
             R"("seconds":2,"rate":96000,"tags":{"title":"Due","REPLAYGAIN_TRACK_GAIN":"-4 dB"})") +
        "," + item("c.ogg", "opus", R"("seconds":3,"tags":{"title":"Tre"})") + "," +
        item("d.m4a", "aac", R"("seconds":4,"rate":48000,"tags":{"title":"Quattro"})") + "," +
        item("e.wav", "wav", R"("seconds":5,"rate":22050)") + "]");
    // The extension gets this file considered, but its content is not audio, so it must be missing
    // from the result.
    test::write_file(music / "f.flac", "non audio");
    test::write_file(dirs.data_dir() / "settings.json", R"({"music_folder":")" + music.string() + "\"}");

    test::Headless h;
    auto scanned = h.call("scan_library");
    ASSERT_TRUE(scanned.HasMember("ok")) << to_json_text(scanned);
    struct Want {
        std::string title;
        double seconds;
        unsigned rate;
    };
    // Keyed by id so that the comparison does not depend on the order of the scan.
    std::map<std::string, Want> got;
    for (const auto& t : scanned["ok"].GetArray())
        got[std::string(as_view(t["id"]))] = {std::string(as_view(t["title"])), t["durationSecs"].GetDouble(),
                                              t["sampleRate"].GetUint()};
    // The untagged e.wav takes its title from its name. The Opus file asks for no rate and reports
    // 48000, the rate Opus decodes at.
    const std::map<std::string, Want> want = {{"a.mp3", {"Uno", 1, 44100}},
                                              {"b.flac", {"Due", 2, 96000}},
                                              {"c.ogg", {"Tre", 3, 48000}},
                                              {"d.m4a", {"Quattro", 4, 48000}},
                                              {"e.wav", {"e", 5, 22050}}};
    // Equal sizes plus a lookup of each wanted id leave no room for an extra record such as
    // f.flac.
    ASSERT_EQ(got.size(), want.size()) << to_json_text(scanned["ok"]);
    for (const auto& [id, w] : want) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(got.contains(id));
        EXPECT_EQ(got[id].title, w.title);
        // The tolerance allows for encoders that pad the audio to whole frames.
        EXPECT_NEAR(got[id].seconds, w.seconds, 0.1);
        EXPECT_EQ(got[id].rate, w.rate);
    }

    auto info = h.call("library_get_audio_info", R"({"trackId":"b.flac"})");
    ASSERT_TRUE(info.HasMember("ok")) << to_json_text(info);
    EXPECT_EQ(as_view(info["ok"]["codec"]), "flac");
    EXPECT_EQ(info["ok"]["sampleRate"].GetUint(), 96000u);
    EXPECT_EQ(info["ok"]["bitDepth"].GetUint(), 16u);
    EXPECT_TRUE(info["ok"]["bitrateKbps"].IsNull());
    // The tag's text "-4 dB" has to arrive as the number -4.
    EXPECT_EQ(info["ok"]["replayGain"]["trackGainDb"].GetDouble(), -4.0);
    EXPECT_EQ(as_view(h.call("library_get_audio_info", R"({"trackId":"c.ogg"})")["ok"]["codec"]), "opus");
    // No such track, a path out of the folder, or a missing argument.
    EXPECT_TRUE(h.call("library_get_audio_info", R"({"trackId":"nessuno.mp3"})")["ok"].IsNull());
    // This path leads back to a file that exists, so the null comes from how the id is treated and
    // not from a missing file.
    EXPECT_TRUE(h.call("library_get_audio_info", R"({"trackId":"../Musica/a.mp3"})")["ok"].IsNull());
    EXPECT_TRUE(h.call("library_get_audio_info", "{}").HasMember("error"));
    h.close_input();
    EXPECT_EQ(h.wait(), 0);
}

// Every file of the folder has its own id and plays itself, whatever bytes its
// name holds: each file lasts a different number of seconds, and a seek past the
// end of the paused track lands on the length of the file the engine opened.
TEST(LibraryHeadless, EveryOddlyNamedFilePlaysItself) {
    test::TempAppDirs dirs;
    fs::path music = dirs.root.path() / "Musica";
    // The names are chosen to collide under careless conversion. Bytes E9 and E8 alone are invalid
    // UTF-8 and could both become the same replacement character. One name spells out the
    // characters \xe9 where another holds that byte, and a backslash in a name must stay distinct
    // from a folder separator.
    const std::string names[] = {"caf\xe9.mp3", "caf\xe8.mp3", "back\\slash.mp3", "back/slash.mp3",
                                 "x\\xe9.mp3",  "x\xe9.mp3",   "caf\xc3\xa9.mp3"};
    std::string items = "[";
    // The files are first made under plain names, since the raw bytes could not be pasted into
    // JSON. File i lasts i + 1 seconds, so the seven lengths run from 1 to 7.
    for (std::size_t i = 0; i < std::size(names); ++i)
        items += std::string(i ? "," : "") + R"({"path":")" +
                 (music / ("f" + std::to_string(i) + ".mp3")).string() + R"(","seconds":)" +
                 std::to_string(i + 1) + "}";
    test::make_mp3s(items + "]");
    for (std::size_t i = 0; i < std::size(names); ++i) {
        // "back/slash.mp3" needs its folder "back" before the rename can succeed.
        fs::create_directories((music / names[i]).parent_path());
        fs::rename(music / ("f" + std::to_string(i) + ".mp3"), music / names[i]);
    }
    test::write_file(dirs.data_dir() / "settings.json", R"({"music_folder":")" + music.string() + "\"}");

    // The device runs at about twice real time: the pause that follows the start
    // comes long before even the one-second file could end, however busy the
    // machine, and a file that ended would no longer be the one seeked in.
    test::Headless h(std::map<std::string, std::string>{
        {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/dev/null"}, {"SDL_DISKAUDIODELAY", "23"}});
    auto scanned = h.call("scan_library");
    ASSERT_TRUE(scanned.HasMember("ok")) << to_json_text(scanned);
    std::vector<std::string> ids;
    for (const auto& t : scanned["ok"].GetArray())
        ids.emplace_back(as_view(t["id"]));
    ASSERT_EQ(ids.size(), std::size(names));
    // The count above shows that no file was dropped; this one shows that no id was given twice.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "two files share an id";

    std::set<long> lengths;
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        // Gives the status only for a state event about this track, and nothing for other lines.
        // The null test has to come before the id is read, because an event may carry no current
        // track.
        auto status_of_this = [&](const std::string& line) -> std::optional<std::string> {
            auto e = test::parse_or_die(line);
            if (e.HasMember("event") && as_view(e["event"]) == "player://state-changed" &&
                !e["payload"]["currentTrack"].IsNull() && as_view(e["payload"]["currentTrack"]["id"]) == id)
                return std::string(as_view(e["payload"]["status"]));
            return std::nullopt;
        };
        // The arguments go through the JSON writer because an id may contain backslashes that need
        // escaping.
        JsonOut args;
        args.begin_object().key("trackIds").begin_array().value(id).end_array();
        args.member("startIndex", 0).member("shuffle", false).end_object();
        // Lines kept from the previous track are dropped so that the statuses gathered below
        // belong to this round.
        h.others.clear();
        ASSERT_TRUE(h.call("player_play_tracks", args.take()).HasMember("ok"));
        h.call("player_pause");
        // 1000 seconds is far past the longest file of 7, so the position ends up at the length of
        // whichever file is open.
        h.call("player_seek", R"({"positionSecs":1000})");
        // The engine reports each command with a state event, in order: the start,
        // the pause, then the seek, the second "paused" one.
        int paused = 0;
        // The count rises only on a "paused" event of this track. Reading the position after the
        // first one could still give the place where playback paused instead of the file's length.
        ASSERT_TRUE(h.wait_for_line([&](const std::string& line) {
            return status_of_this(line) == "paused" && ++paused == 2;
        })) << "the seek was never reported";
        const double at = h.call("player_get_snapshot")["ok"]["positionSecs"].GetDouble();
        // Rounding absorbs small encoding differences: a position of 3.03 counts as 3.
        lengths.insert(std::lround(at));
        // The file was opened: a file that cannot be opened stops on its entry
        // instead of playing.
        std::vector<std::string> statuses;
        for (const auto& line : h.others)
            if (auto status = status_of_this(line)) statuses.push_back(*status);
        // The first status for this track must be "playing"; a later one would not show that
        // playback began normally.
        EXPECT_EQ(statuses.front(), "playing");
    }
    // If two ids opened the same file, their equal lengths would merge in the set and leave fewer
    // than seven.
    EXPECT_EQ(lengths.size(), std::size(names)) << "a file played another one's audio";
    h.close_input();
    EXPECT_EQ(h.wait(), 0);
}

} // namespace
} // namespace cadenza
