// The server's library and account data over real HTTP: what a hand-copied file
// becomes, streams and ranges, uploads, the fetch from the archive, favorites,
// playlists, access between two accounts and without access to the library.

#include "base/json.hpp"
#include "running_server.hpp"
#include "store_fixture.hpp"
#include "support/tagged_mp3.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace cadenza::test {
namespace {

namespace fs = std::filesystem;

// Announces a body of `length` bytes without sending it: a body over the cap is
// refused from its headers alone.
int status_of_announced_body(int port, const std::string& path, const std::string& token,
                             std::size_t length) {
    // The request is written by hand on a raw socket because an HTTP client would send the whole
    // body that it announces. -1 stands for a failed connection or an unusable reply, so it can't
    // be mistaken for an HTTP status.
    const int fd = connect_loopback(port);
    if (fd < 0) return -1;
    // The empty line after Content-Length ends the headers, so the server has a complete request
    // head and then waits for bytes that never come, unless it answers from the length alone.
    const auto head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    (void)!write(fd, head.data(), head.size());
    // One read is enough because only the start of the status line matters. A server that did wait
    // for the body would leave this call blocked.
    char buf[64] = {};
    const auto n = read(fd, buf, sizeof buf - 1);
    close(fd);
    const std::string reply(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // In "HTTP/1.1 413 ..." the version takes positions 0 to 7 and a space position 8, so the code
    // is the three characters from 9. The size check keeps an empty or cut reply away from substr
    // and stoi, which would throw.
    return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : -1;
}

// Only characters of `allowed` (ranges written as "a-z"), at least one.
bool only_chars(const std::string& s, const std::string& allowed) {
    // Without this an empty id would pass, since the loop below would find no character to reject.
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = false;
        for (std::size_t i = 0; i < allowed.size(); ++i) {
            // A dash makes a range only with a character on both sides. "0-9a-f" gives 0 to 9,
            // then a to f. In "A-Za-z0-9_-" the final dash has nothing after it, so the underscore
            // and the dash are both taken literally.
            if (i + 2 < allowed.size() && allowed[i + 1] == '-') {
                ok |= c >= allowed[i] && c <= allowed[i + 2];
                // Together with the loop's own step this moves on by three, past both ends of the
                // range and its dash.
                i += 2;
            } else {
                ok |= c == allowed[i];
            }
        }
        if (!ok) return false;
    }
    return true;
}

// One server and three accounts serve the whole suite, so what a test stores is still there for
// the next one. The counts of two tracks and of three entries in anna's folder are checked before
// the fetch test runs; reordering the tests can change them.
class ServerLibrary : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new TempDir();
        const auto dir = files_->path();
        // The description is a JSON array glued together from raw strings and paths. The paths go
        // in unescaped, so the temporary folder's name must not contain quotes or backslashes.
        // Only a.mp3 carries a picture, which later gives one track with a cover and one without.
        make_mp3s(R"([{"path":")" + (dir / "a.mp3").string() +
                  R"(","seconds":2,"id3v2":{"title":"Alba","artist":"Coro","album":"Giorno","year":"2001"},)"
                  R"("pictures":[{"mime":"image/png","size":300,"seed":1,"type":3}]},)"
                  R"({"path":")" +
                  (dir / "b.mp3").string() +
                  R"(","seconds":3,"id3v2":{"title":"Brezza","artist":"Vento"}},)"
                  R"({"path":")" +
                  (dir / "archive" / "Notte stellata.mp3").string() +
                  R"(","seconds":1,"id3v2":{"title":"Notte stellata","artist":"Cielo Blu"}},)"
                  R"({"path":")" +
                  (dir / "archive" / "altro.mp3").string() +
                  R"(","seconds":1,"id3v2":{"title":"Mattino","artist":"Sole"}}])");
        // The unnamed stream is destroyed at the semicolon, so the text is flushed to disk before
        // any test reads it.
        std::ofstream(dir / "note.txt") << "non sono musica, solo testo\n";
        server_ = new RunningServer({"--archive", (dir / "archive").string(), "--upload-cap", "2000000"});
        server_->add_user("anna", "pw-anna");
        // The quota has to hold b.mp3 once but not three copies of a.mp3 joined together; the
        // upload test relies on both.
        server_->add_user("bruno", "pw-bruno", {"--quota-bytes", "60000"});
        server_->add_user("ospite", "pw-ospite", {"--no-library-access"});
        // copy_file creates no folders, so the account must be added first for music/anna to be
        // there. Only the Vento subfolder is made by hand, to have a track below the top level.
        fs::copy_file(dir / "a.mp3", server_->data() / "music" / "anna" / "a.mp3");
        fs::create_directories(server_->data() / "music" / "anna" / "Vento");
        fs::copy_file(dir / "b.mp3", server_->data() / "music" / "anna" / "Vento" / "b.mp3");
        // A link placed in the folder is never followed.
        fs::create_symlink("/etc/passwd", server_->data() / "music" / "anna" / "link.mp3");
        // Each login gives the token that the tests pass to bearer(). A failed login gives an
        // empty string, as the sign-in test at the end shows.
        anna_ = server_->login("anna", "pw-anna");
        bruno_ = server_->login("bruno", "pw-bruno");
        ospite_ = server_->login("ospite", "pw-ospite");
    }
    static void TearDownTestSuite() {
        // The server goes first because its archive folder lies inside the temporary directory.
        delete server_;
        delete files_;
    }

    // Asks for a rescan before reading the list, so that files copied in behind the server's back
    // are in it. The check is an EXPECT because the ASSERT macros return without a value and can't
    // be used in a function that returns one.
    static JsonDoc anna_tracks() {
        auto c = server_->client();
        EXPECT_EQ(c.Post("/api/library/rescan", bearer(anna_), "", "application/json")->status, 200);
        return parsed(c.Get("/api/library/tracks", bearer(anna_)));
    }

    static inline TempDir* files_ = nullptr;
    static inline RunningServer* server_ = nullptr;
    static inline std::string anna_, bruno_, ospite_;
};

TEST_F(ServerLibrary, HandCopiedFilesBecomeTracksWithServedCovers) {
    auto tracks = anna_tracks();
    ASSERT_TRUE(tracks.IsArray());
    // This has to be an ASSERT: the lines below index into the list. They also expect Alba before
    // Brezza, so they depend on the order of the list.
    ASSERT_EQ(tracks.Size(), 2u); // the link is left out
    const auto& alba = tracks[0];
    EXPECT_EQ(text(alba, "title"), "Alba");
    EXPECT_EQ(text(alba, "artist"), "Coro");
    EXPECT_EQ(text(alba, "album"), "Giorno");
    EXPECT_EQ(find_member(alba, "year")->GetUint(), 2001u);
    // MP3 audio comes in whole frames, so the length can miss the requested two seconds by a
    // little.
    EXPECT_NEAR(find_member(alba, "durationSecs")->GetDouble(), 2.0, 0.1);
    EXPECT_EQ(text(alba, "id").size(), 32u);
    EXPECT_TRUE(only_chars(text(alba, "id"), "0-9a-f"));
    const auto cover = text(alba, "cover");
    // rfind with position 0 only tries a match at the very start, which makes this a prefix test:
    // the cover is an absolute URL on this server.
    ASSERT_EQ(cover.rfind(server_->url() + "/covers/", 0), 0u) << cover;
    // Covers are images for the page: no token needed.
    auto c = server_->client();
    // The client already knows the host, so the server's URL is cut off and only the path is
    // requested.
    auto image = c.Get(cover.substr(server_->url().size()));
    ASSERT_EQ(image->status, 200);
    EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
    // The size is the one asked for in the setup, so a picture this small is served at its
    // original length.
    EXPECT_EQ(image->body.size(), 300u);
    EXPECT_TRUE(find_member(tracks[1], "cover")->IsNull());
    // %2F is an encoded slash, so the first name decodes to ../cadenza.db. The other two stay
    // within the folder and must still be answered like a missing cover.
    for (const char* bad : {"/covers/..%2Fcadenza.db", "/covers/cadenza.db", "/covers/abc.txt"})
        EXPECT_EQ(c.Get(bad)->status, 404) << bad;
}

TEST_F(ServerLibrary, StreamsWholeFilesAndRanges) {
    auto tracks = anna_tracks();
    // The second track is Brezza, copied byte for byte from b.mp3, so the source file can serve as
    // the expected body.
    const auto id = text(tracks[1], "id");
    const auto bytes = slurp(files_->path() / "b.mp3");
    auto c = server_->client();
    auto whole = c.Get("/api/library/stream/" + id, bearer(anna_));
    ASSERT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, bytes);
    EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(bytes.size()));

    auto headers = bearer(anna_);
    // Both ends of a byte range are included: 100-199 is 100 bytes, the same as substr(100, 100).
    headers.emplace("Range", "bytes=100-199");
    auto part = c.Get("/api/library/stream/" + id, headers);
    ASSERT_EQ(part->status, 206);
    EXPECT_EQ(part->body, bytes.substr(100, 100));
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-199/" + std::to_string(bytes.size()));

    // The headers are a multimap, so they are rebuilt; another emplace would add a second Range
    // beside the first.
    headers = bearer(anna_);
    // Offsets start at 0, so the last valid one is size - 1. A range starting at size selects
    // nothing and gets 416.
    headers.emplace("Range", "bytes=" + std::to_string(bytes.size()) + "-");
    EXPECT_EQ(c.Get("/api/library/stream/" + id, headers)->status, 416);

    // Unknown ids, another account's ids and forged tokens.
    EXPECT_EQ(c.Get("/api/library/stream/0123", bearer(anna_))->status, 404);
    // Bruno's token is valid, yet he gets the same 404 as for an unknown id, so the answer doesn't
    // reveal that the track exists. A token that isn't accepted, or none, gives 401 instead.
    EXPECT_EQ(c.Get("/api/library/stream/" + id, bearer(bruno_))->status, 404);
    EXPECT_EQ(c.Get("/api/library/stream/" + id, bearer(std::string(64, 'a')))->status, 401);
    EXPECT_EQ(c.Get("/api/library/stream/" + id)->status, 401);
}

TEST_F(ServerLibrary, UploadsAddOnceAndRefuseWhatIsNotMusic) {
    auto c = server_->client();
    const auto song = slurp(files_->path() / "b.mp3");
    auto headers = bearer(bruno_);
    // The header value is percent-encoded: %20 is a space and %27 an apostrophe, which gives the
    // file name checked below. The title still comes from the tag, "Brezza", not from this name.
    headers.emplace("x-filename", "Brezza%20d%27estate.mp3");
    auto first = parsed(c.Post("/api/library/upload", headers, song, "application/octet-stream"));
    EXPECT_FALSE(find_member(first, "duplicate")->GetBool());
    EXPECT_EQ(text(*find_member(first, "track"), "title"), "Brezza");
    EXPECT_TRUE(fs::exists(server_->data() / "music" / "bruno" / "Brezza d'estate.mp3"));
    auto again = parsed(c.Post("/api/library/upload", headers, song, "application/octet-stream"));
    EXPECT_TRUE(find_member(again, "duplicate")->GetBool());
    // A duplicate is reported with status fields only: the track member is absent, not null.
    EXPECT_EQ(find_member(again, "track"), nullptr);

    // The text is sent under the same .mp3 name as the song, so the refusal must come from the
    // content.
    auto refused = c.Post("/api/library/upload", headers, slurp(files_->path() / "note.txt"),
                          "application/octet-stream");
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(text(parsed(refused), "error"), "il file non è un MP3 valido");

    // Decoded, these are a path climbing into anna's folder, a name with a slash, one with a zero
    // byte and one with a line break.
    for (const char* hostile : {"..%2F..%2Fanna%2Fx.mp3", "a%2Fb.mp3", "x%00.mp3", "a%0Ab.mp3"}) {
        auto h = bearer(bruno_);
        h.emplace("x-filename", hostile);
        // The body is a real song that bruno doesn't have yet, so neither its content nor a
        // duplicate can explain the 400; only the name is left.
        auto res =
            c.Post("/api/library/upload", h, slurp(files_->path() / "a.mp3"), "application/octet-stream");
        EXPECT_EQ(res->status, 400) << hostile;
        EXPECT_NE(text(parsed(res), "error"), "<none>");
    }
    // Nothing was written outside bruno's folder, nor left half-written in it.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(server_->data() / "music" / "anna"), fs::directory_iterator()),
        3);
    // directory_iterator also lists names starting with a dot, so a hidden partial file would
    // raise the count. Bruno's one entry is the first upload; anna's three are a.mp3, Vento and
    // the link from the setup.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(server_->data() / "music" / "bruno"), fs::directory_iterator()),
        1);

    // Over the quota (60 kB), over the upload cap (2 MB), or read-only: 4xx but not 402.
    auto a_song = slurp(files_->path() / "a.mp3");
    auto big =
        c.Post("/api/library/upload", bearer(bruno_), a_song + a_song + a_song, "application/octet-stream");
    // Being out of space is 403, kept apart from the 402 that means no library access.
    EXPECT_EQ(big->status, 403);
    EXPECT_NE(text(parsed(big), "error").find("spazio"), std::string::npos);
    // 2,100,000 is above the 2,000,000 given to --upload-cap.
    EXPECT_EQ(status_of_announced_body(server_->port(), "/api/library/upload", bruno_, 2'100'000), 413);
    auto usage = parsed(c.Get("/api/library/usage", bearer(bruno_)));
    EXPECT_EQ(text(usage, "scope"), "own");
    // Exactly one song is counted, so the duplicate and the refused uploads used up none of the
    // quota.
    EXPECT_EQ(find_member(usage, "usedBytes")->GetInt64(), static_cast<int64_t>(song.size()));
    EXPECT_EQ(find_member(usage, "quotaBytes")->GetInt64(), 60000);
}

TEST_F(ServerLibrary, FetchFindsTheArchiveSongOnce) {
    auto c = server_->client();
    // The body is built with JsonOut rather than by joining strings, so a query is always properly
    // quoted.
    auto ask = [&](const std::string& query) {
        JsonOut body;
        body.begin_object().member("query", query).end_object();
        return c.Post("/api/library/fetch", bearer(anna_), body.take(), "application/json");
    };
    // One word from the title and one from the artist, in lower case, must be enough to find
    // "Notte stellata" by Cielo Blu.
    auto found = ask("stellata cielo");
    ASSERT_EQ(found->status, 200);
    auto doc = parsed(found);
    EXPECT_TRUE(find_member(doc, "ok")->GetBool());
    EXPECT_FALSE(find_member(doc, "saltato")->GetBool());
    EXPECT_NE(text(doc, "messaggio").find("Notte stellata"), std::string::npos);
    // Different words lead to the same song, which the first request already fetched, so it is
    // skipped rather than added again.
    auto again = parsed(ask("Notte stellata"));
    EXPECT_TRUE(find_member(again, "saltato")->GetBool());
    // Finding nothing is an ordinary answer with ok set to false and a message; only a malformed
    // body, as below, is an HTTP error.
    auto none = parsed(ask("zzz qqq"));
    EXPECT_FALSE(find_member(none, "ok")->GetBool());
    EXPECT_NE(text(none, "messaggio"), "<none>");
    EXPECT_EQ(c.Post("/api/library/fetch", bearer(anna_), "{", "application/json")->status, 400);
}

TEST_F(ServerLibrary, FavoritesAndPlaylistsStayWithTheirAccount) {
    auto tracks = anna_tracks();
    const auto id = text(tracks[0], "id");
    auto c = server_->client();
    EXPECT_EQ(c.Put("/api/me/favorites/" + id, bearer(anna_), "", "application/json")->status, 200);
    EXPECT_EQ(c.Put("/api/me/favorites/ignoto", bearer(anna_), "", "application/json")->status, 404);
    // The id is real but belongs to anna's library, so for bruno it is as unknown as "ignoto".
    EXPECT_EQ(c.Put("/api/me/favorites/" + id, bearer(bruno_), "", "application/json")->status, 404);
    auto favorites = parsed(c.Get("/api/me/favorites", bearer(anna_)));
    ASSERT_EQ(favorites.Size(), 1u);
    EXPECT_EQ(text(favorites[0], "trackId"), id);
    EXPECT_EQ(parsed(c.Get("/api/me/favorites", bearer(bruno_))).Size(), 0u);
    EXPECT_EQ(c.Delete("/api/me/favorites/" + id, bearer(anna_))->status, 200);
    EXPECT_EQ(parsed(c.Get("/api/me/favorites", bearer(anna_))).Size(), 0u);

    auto made = parsed(c.Post("/api/playlists", bearer(anna_), R"({"title":"Sera","description":"calma"})",
                              "application/json"));
    const auto pl = text(made, "id");
    EXPECT_TRUE(only_chars(pl, "A-Za-z0-9_-"));
    // The id is 32 hex digits, so it can go into the JSON without escaping.
    const std::string add = R"({"trackId":")" + id + R"("})";
    EXPECT_EQ(c.Post("/api/playlists/" + pl + "/tracks", bearer(anna_), add, "application/json")->status,
              200);
    // Adding the same track again succeeds but must not create a second entry; the count is
    // checked after the rename, which must also leave the tracks in place.
    EXPECT_EQ(c.Post("/api/playlists/" + pl + "/tracks", bearer(anna_), add, "application/json")->status,
              200);
    EXPECT_EQ(c.Put("/api/playlists/" + pl, bearer(anna_), R"({"title":"Notte","description":""})",
                    "application/json")
                  ->status,
              200);
    auto lists = parsed(c.Get("/api/playlists", bearer(anna_)));
    ASSERT_EQ(lists.Size(), 1u);
    EXPECT_EQ(text(lists[0], "title"), "Notte");
    ASSERT_EQ(find_member(lists[0], "tracks")->Size(), 1u); // added twice, held once
    // Bruno sees none of it and can change none of it.
    EXPECT_EQ(parsed(c.Get("/api/playlists", bearer(bruno_))).Size(), 0u);
    EXPECT_EQ(c.Delete("/api/playlists/" + pl, bearer(bruno_))->status, 404);
    EXPECT_EQ(c.Post("/api/playlists/" + pl + "/tracks", bearer(bruno_), add, "application/json")->status,
              404);
    EXPECT_EQ(c.Post("/api/playlists", bearer(anna_), R"({"title":5})", "application/json")->status, 400);
    // Removing the track and then the playlist leaves anna with no playlists, which the final
    // check confirms.
    EXPECT_EQ(c.Delete("/api/playlists/" + pl + "/tracks/" + id, bearer(anna_))->status, 200);
    EXPECT_EQ(c.Delete("/api/playlists/" + pl, bearer(anna_))->status, 200);
    EXPECT_EQ(parsed(c.Get("/api/playlists", bearer(anna_))).Size(), 0u);
}

TEST_F(ServerLibrary, AnAccountWithoutLibraryAccessGets402WhereTheProgramExpectsIt) {
    auto c = server_->client();
    const auto h = bearer(ospite_);
    EXPECT_EQ(c.Get("/api/library/tracks", h)->status, 402);
    EXPECT_EQ(c.Post("/api/library/rescan", h, "", "application/json")->status, 402);
    EXPECT_EQ(c.Get("/api/me/stats", h)->status, 402);
    EXPECT_EQ(c.Get("/api/me/history", h)->status, 402);
    // No track is called "x", yet the answer is 402 and not 404: access is decided before the id
    // is looked up. The upload below works the same way, as "x" is no MP3 and would otherwise get
    // 400.
    EXPECT_EQ(c.Put("/api/me/favorites/x", h, "", "application/json")->status, 402);
    EXPECT_EQ(c.Post("/api/library/upload", h, "x", "application/octet-stream")->status, 402);
    EXPECT_EQ(
        c.Post("/api/remote/command", h, R"({"deviceId":"d","action":"play"})", "application/json")->status,
        402);
    // Fetch answers carry their text in "messaggio" even when refused, where other errors use
    // "error".
    auto fetch = c.Post("/api/library/fetch", h, R"({"query":"notte"})", "application/json");
    EXPECT_EQ(fetch->status, 402);
    EXPECT_NE(text(parsed(fetch), "messaggio"), "<none>");
    // What the program reads without access still answers.
    EXPECT_FALSE(find_member(parsed(c.Get("/api/me/plan", h)), "max")->GetBool());
    EXPECT_TRUE(find_member(parsed(c.Get("/api/me/plan", bearer(anna_))), "max")->GetBool());
    EXPECT_EQ(c.Get("/api/playlists", h)->status, 200);
    EXPECT_EQ(c.Get("/api/me/favorites", h)->status, 200);
    EXPECT_EQ(c.Get("/api/library/usage", h)->status, 200);
    EXPECT_EQ(c.Get("/api/remote/devices", h)->status, 200);
}

TEST_F(ServerLibrary, BadRequestsGetAClearErrorText) {
    auto c = server_->client();
    struct Case {
        const char* path;
        std::string body;
        int status;
    };
    // In order: cut-off JSON, a number where a string belongs, an array instead of an object, a
    // key given twice, a heartbeat with only a name, and an unknown path.
    const Case cases[] = {
        {"/api/auth/login", "{", 400},
        {"/api/auth/login", R"({"username":1,"password":"x"})", 400},
        {"/api/auth/login", "[1,2]", 400},
        {"/api/playlists", R"({"title":"a","title":"b","description":""})", 400},
        {"/api/remote/heartbeat", R"({"name":"x"})", 400},
        {"/api/nothing", "{}", 404},
    };
    for (const auto& k : cases) {
        auto res = c.Post(k.path, bearer(anna_), k.body, "application/json");
        // A failed connection leaves the result empty, and reading its status would then be
        // invalid, so the test stops here.
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, k.status) << k.path << " " << k.body.substr(0, 40);
        EXPECT_NE(text(parsed(res), "error"), "<none>") << k.path;
    }
    // One byte over 1 MiB, 1,048,577, would still fit under this server's 2,000,000-byte upload
    // cap, so the login path is held to a smaller limit of its own.
    EXPECT_EQ(status_of_announced_body(server_->port(), "/api/auth/login", anna_, (1 << 20) + 1), 413);
}

// Uses a server of its own: the failures count against the loopback address, which the fixture's
// logins share.
TEST(ServerSignIn, RepeatedFailuresFromOneAddressAreThrottled) {
    RunningServer server;
    server.add_user("carla", "giusta");
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(server.login("carla", "sbagliata").empty());
    auto c = server.client();
    // The password is now the right one, so the 429 shows that the throttle is applied whatever
    // the credentials.
    auto res = c.Post("/api/auth/login", R"({"username":"carla","password":"giusta"})", "application/json");
    EXPECT_EQ(res->status, 429);
}

} // namespace
} // namespace cadenza::test
