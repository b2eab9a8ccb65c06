/*
 * Drives the playlist commands through call() and checks the two places playlists can live.
 * Without sign_in() they are kept in a JSON file under the data folder and edited there. After
 * sign_in() each command becomes one HTTP request to the test server, and that file must not
 * appear. Replies are compared as exact JSON text, so member order counts as part of the result.
 */
#include "support/server_fixture.hpp"

#include "playlists/store.hpp"

namespace cadenza::test {
namespace {

namespace fs = std::filesystem;

struct Playlists : NetFixture {
    fs::path file() { return dirs.data_dir() / "playlists.json"; }
    // Returns the reply text with the new playlist in it, which lets a caller parse out the
    // generated id.
    std::string create(const char* title) {
        JsonOut a;
        a.begin_object().member("title", title).member("description", "").end_object();
        return ok_of(call("create_playlist", a.take()));
    }
};

TEST_F(Playlists, DeviceModeCreatesAndEditsTheFile) {
    EXPECT_EQ(ok_of(call("get_playlists")), "[]");
    // The spaces around the title are deliberate: it has to come back untrimmed.
    auto created = parse_json(create(" Estate "));
    ASSERT_TRUE(created);
    // The id differs from run to run, so only its prefix is checked and the later expected texts
    // are built around the value read here.
    const std::string id(as_view((*created)["id"]));
    EXPECT_TRUE(id.starts_with("pl_")) << id;
    EXPECT_EQ(to_json_text(*created),
              R"({"id":")" + id + R"(","title":" Estate ","description":"","tracks":[]})");

    // Left open after the comma; each call below appends its remaining members and the closing
    // brace.
    const std::string pid = R"({"playlistId":")" + id + R"(",)";
    EXPECT_EQ(ok_of(call("add_track_to_playlist", pid + R"("trackId":"a/b.mp3"})")), "null");
    EXPECT_EQ(ok_of(call("add_track_to_playlist", pid + R"("trackId":"c.mp3"})")), "null");
    // Adding a track that is already listed still answers null, but the list stays a/b.mp3, c.mp3
    // in the order of first adding.
    EXPECT_EQ(ok_of(call("add_track_to_playlist", pid + R"("trackId":"a/b.mp3"})")), "null");
    EXPECT_EQ(ok_of(call("update_playlist", pid + R"("title":"Mare","description":"d"})")), "null");
    EXPECT_EQ(ok_of(call("get_playlists")),
              R"([{"id":")" + id + R"(","title":"Mare","description":"d","tracks":["a/b.mp3","c.mp3"]}])");

    EXPECT_EQ(ok_of(call("remove_track_from_playlist", pid + R"("trackId":"a/b.mp3"})")), "null");
    // Snapshot taken after a removal that took effect. The next two calls name an unknown track
    // and an unknown playlist; both must answer null and leave the file byte for byte the same.
    const std::string after_remove = read_file(file());
    EXPECT_EQ(ok_of(call("remove_track_from_playlist", pid + R"("trackId":"missing"})")), "null");
    EXPECT_EQ(ok_of(call("update_playlist", R"({"playlistId":"nope","title":"x","description":"y"})")),
              "null");
    EXPECT_EQ(read_file(file()), after_remove);
    // On disk the text is indented by two spaces and wrapped in a "playlists" object, unlike the
    // compact bare array that get_playlists returns.
    EXPECT_EQ(after_remove, R"({
  "playlists": [
    {
      "id": ")" + id + R"(",
      "title": "Mare",
      "description": "d",
      "tracks": [
        "c.mp3"
      ]
    }
  ]
})");
    EXPECT_EQ(ok_of(call("delete_playlist", R"({"playlistId":")" + id + R"("})")), "null");
    EXPECT_EQ(ok_of(call("get_playlists")), "[]");
    EXPECT_FALSE(fs::exists(dirs.data_dir() / "playlists.json.tmp"));
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(Playlists, EqualIdsEditOnlyTheFirstButDeleteRemovesAll) {
    // Planted by hand to get two entries with one id. The third entry carries an unknown member,
    // which must not make the file unreadable and is absent from the replies.
    write_file(file(), R"({"playlists":[
        {"id":"pl_1","title":"a","description":"","tracks":[]},
        {"id":"pl_1","title":"b","description":"","tracks":["x"]},
        {"id":"pl_2","title":"c","description":"","tracks":[],"extra":true}]})");
    EXPECT_EQ(ok_of(call("add_track_to_playlist", R"({"playlistId":"pl_1","trackId":"y"})")), "null");
    // Only the second pl_1 entry holds "x". The edit stops at the first entry with that id, finds
    // nothing to remove there, and the second keeps its track.
    EXPECT_EQ(ok_of(call("remove_track_from_playlist", R"({"playlistId":"pl_1","trackId":"x"})")), "null");
    EXPECT_EQ(ok_of(call("get_playlists")), R"([{"id":"pl_1","title":"a","description":"","tracks":["y"]},)"
                                            R"({"id":"pl_1","title":"b","description":"","tracks":["x"]},)"
                                            R"({"id":"pl_2","title":"c","description":"","tracks":[]}])");
    EXPECT_EQ(ok_of(call("delete_playlist", R"({"playlistId":"pl_1"})")), "null");
    EXPECT_EQ(ok_of(call("get_playlists")), R"([{"id":"pl_2","title":"c","description":"","tracks":[]}])");
}

TEST_F(Playlists, DamagedFileReadsAsEmptyAndIsReplacedOnTheNextEdit) {
    // In order: cut-off JSON, an object where the list belongs, no list at all, an entry without
    // tracks, a track that is not a string, and a repeated id key. One bad entry empties the whole
    // result instead of being skipped.
    const char* damaged[] = {
        "{",
        R"({"playlists":{}})",
        R"({"other":[]})",
        R"({"playlists":[{"id":"a","title":"t","description":""}]})",
        R"({"playlists":[{"id":"a","title":"t","description":"","tracks":[1]}]})",
        R"({"playlists":[{"id":"a","id":"b","title":"t","description":"","tracks":[]}]})",
    };
    for (const char* text : damaged) {
        write_file(file(), text);
        EXPECT_EQ(ok_of(call("get_playlists")), "[]") << text;
    }
    // The last damaged text is the one on disk here. A size of exactly one shows that its entry
    // was not carried over into the new file.
    create("nuova");
    EXPECT_EQ(load_playlists(file()).size(), 1u);
}

TEST_F(Playlists, ProfileModeSendsOneRequestPerCommand) {
    sign_in();
    // The extra "owner" member must be dropped from the answer.
    server.on("GET", "/api/playlists",
              Reply{.body = R"([{"id":"s1","title":"T","description":"","tracks":["t1"],"owner":"x"}])"});
    server.on("POST", "/api/playlists",
              Reply{.status = 201, .body = R"({"id":"s2","title":"N","description":"D","tracks":[]})"});
    // Routes are registered with the decoded path, while the recorded target keeps the escaped
    // form, here s%201.
    server.on("PUT", "/api/playlists/s 1", Reply{.status = 204});
    server.on("DELETE", "/api/playlists/s 1", Reply{.status = 204});
    // The body is not JSON, yet the command must answer null: for this request the success status
    // is enough.
    server.on("POST", "/api/playlists/s 1/tracks", Reply{.status = 200, .body = "whatever"});
    server.on("DELETE", "/api/playlists/s 1/tracks/a/b.mp3", Reply{.status = 204});

    EXPECT_EQ(ok_of(call("get_playlists")), R"([{"id":"s1","title":"T","description":"","tracks":["t1"]}])");
    EXPECT_EQ(ok_of(call("create_playlist", R"({"title":"N","description":"D"})")),
              R"({"id":"s2","title":"N","description":"D","tracks":[]})");
    EXPECT_EQ(ok_of(call("update_playlist", R"({"playlistId":"s 1","title":"N2","description":""})")),
              "null");
    EXPECT_EQ(ok_of(call("add_track_to_playlist", R"({"playlistId":"s 1","trackId":"a/b.mp3"})")), "null");
    EXPECT_EQ(ok_of(call("remove_track_from_playlist", R"({"playlistId":"s 1","trackId":"a/b.mp3"})")),
              "null");
    EXPECT_EQ(ok_of(call("delete_playlist", R"({"playlistId":"s 1"})")), "null");

    auto rs = server.requests();
    // Stops the test before the indexing below could run past the end. Requests are in call order:
    // list, create, update, add, remove, delete.
    ASSERT_EQ(rs.size(), 6u);
    EXPECT_EQ(rs[1].body, R"({"title":"N","description":"D"})");
    EXPECT_EQ(rs[2].target, "/api/playlists/s%201");
    EXPECT_EQ(rs[2].body, R"({"title":"N2","description":""})");
    EXPECT_EQ(rs[3].body, R"({"trackId":"a/b.mp3"})");
    // The slash inside the track id stays a path separator; only the space in the playlist id is
    // escaped.
    EXPECT_EQ(rs[4].target, "/api/playlists/s%201/tracks/a/b.mp3");
    EXPECT_TRUE(rs[5].body.empty());
    for (const auto& r : rs)
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Playlists, ProfileModeStatusRowsAndSignedOut) {
    sign_in();
    server.on("GET", "/api/playlists", Reply{.status = 402});
    server.on("POST", "/api/playlists", Reply{.status = 402});
    server.on("POST", "/api/playlists/p/tracks", Reply{.status = 402});
    server.on("DELETE", "/api/playlists/p", Reply{.status = 404});
    EXPECT_EQ(error_of(call("get_playlists")), "errore server: 402 Payment Required");
    EXPECT_EQ(error_of(call("create_playlist", R"({"title":"a","description":""})")),
              "errore server: 402 Payment Required");
    // Adding a track turns 402 into its own error code, whereas listing and creating above report
    // the plain status text.
    EXPECT_EQ(error_of(call("add_track_to_playlist", R"({"playlistId":"p","trackId":"t"})")), "max_required");
    EXPECT_EQ(error_of(call("delete_playlist", R"({"playlistId":"p"})")), "errore server: 404 Not Found");
    // Registering the same route again replaces its earlier reply.
    server.on("GET", "/api/playlists", Reply{.body = R"([{"id":"s1"}])"});
    EXPECT_EQ(error_of(call("get_playlists")), "risposta del server non valida: missing field `title`");

    // Only the token goes; the settings still select the profile. The count taken next proves that
    // the commands fail before anything is sent.
    t.credentials.set_token(std::nullopt);
    const size_t sent = server.count();
    for (const auto& [cmd, args] : std::vector<std::pair<const char*, const char*>>{
             {"get_playlists", "{}"},
             {"create_playlist", R"({"title":"a","description":""})"},
             {"delete_playlist", R"({"playlistId":"p"})"},
         })
        EXPECT_EQ(error_of(call(cmd, args)), "non hai effettuato l'accesso al profilo") << cmd;
    EXPECT_EQ(server.count(), sent);
}

} // namespace
} // namespace cadenza::test
