/*
 * Checks how local files are uploaded and how tracks are requested by text query, including the
 * picker that chooses files. Arguments go in as JSON, the local server records the bytes and
 * headers it receives, and its replies are mapped to a result or an error text. Uploads go through
 * the mode and sign-in checks before any file is picked or sent. The last test plays both the
 * picker and the server for the real program, so the order in which lines are exchanged matters.
 */
#include "support/server_fixture.hpp"

#include "profile/commands.hpp"
#include "support/headless.hpp"

namespace cadenza::test {
namespace {

using Transfer = NetFixture;
namespace fs = std::filesystem;

TEST(EncodeFilename, EscapesEveryByteOutsideTheSafeSet) {
    EXPECT_EQ(encode_filename("a-b.c_d"), "a-b.c_d");
    // Escaping works on bytes, not characters: the two UTF-8 bytes C3 A8 become %C3%A8, with
    // capital hex digits. The tilde is escaped too, although URLs normally allow it.
    EXPECT_EQ(encode_filename("mio brano \xC3\xA8~%.mp3"), "mio%20brano%20%C3%A8%7E%25.mp3");
}

TEST_F(Transfer, UploadSendsBytesWithItsHeadersInOrder) {
    sign_in();
    const fs::path file = dirs.root.path() / "a%2B vita è~.mp3";
    // The length is given because the data holds a zero byte: without it the string would end
    // after two bytes. Four binary bytes plus the six of " audio" make 10.
    const std::string bytes("\xFF\xFB\x00\x10 audio", 10);
    write_file(file, bytes);
    server.on("POST", "/api/library/upload", Reply{.body = R"({"duplicate":false,"track":{"id":"n"}})"});
    // The arguments are built with the JSON writer so that the path is quoted correctly whatever
    // the temporary folder is called.
    JsonOut args;
    args.begin_object().member("path", file.string()).end_object();
    EXPECT_EQ(ok_of(call("upload_track_path", args.take())), R"({"duplicate":false,"track":{"id":"n"}})");
    auto r = server.requests().at(0);
    EXPECT_EQ(r.body, bytes);
    // The recording server decodes header values: "%2B" survives only if "%" was escaped.
    EXPECT_EQ(r.header("x-filename"), "a%2B vita è~.mp3");
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");

    // The byte FF is not valid UTF-8, so the name cannot be sent as text and upload.mp3 takes its
    // place; the file itself is still uploaded.
    const fs::path odd = dirs.root.path() / "bad\xFF.mp3";
    write_file(odd, "x");
    // The page cannot name a non-UTF-8 path; through the picker it arrives as is.
    t.dialogs.answer({odd});
    EXPECT_EQ(ok_of(call("upload_track")), R"({"duplicate":false,"track":{"id":"n"}})");
    EXPECT_EQ(server.requests().at(1).header("x-filename"), "upload.mp3");
    ASSERT_EQ(t.dialogs.last_filters.size(), 1u);
    EXPECT_EQ(t.dialogs.last_filters[0].name, "File audio");
    EXPECT_EQ(t.dialogs.last_filters[0].extensions,
              (std::vector<std::string>{"mp3", "flac", "ogg", "oga", "opus", "m4a", "m4b", "mp4", "wav",
                                        "aif", "aiff", "wv", "ape"}));
}

TEST_F(Transfer, UploadRefusalsMapToTheirTexts) {
    sign_in();
    const fs::path file = dirs.root.path() / "a.mp3";
    write_file(file, "x");
    JsonOut a;
    a.begin_object().member("path", file.string()).end_object();
    const std::string args = a.take();
    struct Case {
        int status;
        const char* body;
        const char* error;
    };
    // A 402 gives max_required even though its body has an error text. Other failures use the
    // body's error member if it is a string, and otherwise the status line, as with the number 5.
    // A 200 must still hold JSON.
    const Case cases[] = {
        {402, R"({"error":"quota"})", "max_required"},
        {400, R"({"error":"formato non supportato"})", "formato non supportato"},
        {400, "plain text", "errore server: 400 Bad Request"},
        {413, R"({"error":5})", "errore server: 413 Payload Too Large"},
        {200, "not json", "risposta del server non valida: "},
    };
    for (const auto& c : cases) {
        server.on("POST", "/api/library/upload", Reply{.status = c.status, .body = c.body});
        EXPECT_TRUE(error_of(call("upload_track_path", args)).starts_with(c.error)) << c.status << c.body;
    }
    // A file that cannot be opened gives a local error with its own prefix, distinct from the
    // server's refusals.
    EXPECT_TRUE(
        error_of(call("upload_track_path", R"({"path":"/no/such/file.mp3"})")).starts_with("io error: "));
}

TEST_F(Transfer, UploadNeedsTheProfileLibraryAndPickerCancelIsNotAnError) {
    write_settings("device", server.url());
    // The file does not exist, yet the error is about the mode, so the mode is checked before the
    // file is opened.
    EXPECT_EQ(error_of(call("upload_track_path", R"({"path":"/x.mp3"})")),
              "aggiungere canzoni richiede la modalita' profilo (server)");
    // Profile mode without a token passes the first check and stops at the second.
    write_settings("profile", server.url());
    EXPECT_EQ(error_of(call("upload_track")), "non hai effettuato l'accesso al profilo");
    sign_in();
    // With no answer prepared, the picker acts as if cancelled. Upload then reports a cancelled
    // member, while the plain picker returns an empty list; both are successes.
    EXPECT_EQ(ok_of(call("upload_track")), R"({"cancelled":true})");
    EXPECT_EQ(ok_of(call("pick_audio_files")), "[]");
    t.dialogs.answer({"/m/a.mp3", "/m/b c.mp3"});
    EXPECT_EQ(ok_of(call("pick_audio_files")), R"(["/m/a.mp3","/m/b c.mp3"])");
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(Transfer, FetchMapsRepliesWhateverTheStatus) {
    write_settings("device", server.url());
    EXPECT_EQ(error_of(call("fetch_track", R"({"query":"x"})")), "serve l'accesso all'account");
    sign_in();
    struct Case {
        int status;
        const char* body;
        const char* result; // ok text, or "!" + error text
    };
    // With 200, a body that is not JSON is still a success, with a substitute message. With a
    // failed status, messaggio comes first and error is used if messaggio is absent. A messaggio
    // of the wrong type does not fall through to error: the 500 row with 3 and "e" gives the
    // general text, as does an array.
    const Case cases[] = {
        {200, R"({"ok":true,"messaggio":"aggiunta","saltato":false})",
         R"({"ok":true,"messaggio":"aggiunta","saltato":false})"},
        {200, "<html>", R"({"messaggio":"risposta del server non valida"})"},
        {404, R"({"messaggio":"non trovata","error":"e"})", "!non trovata"},
        {402, R"({"error":"riservato"})", "!riservato"},
        {500, R"({"messaggio":3,"error":"e"})", "!ricerca non riuscita"},
        {500, "boom", "!risposta del server non valida"},
        {503, "[]", "!ricerca non riuscita"},
    };
    for (const auto& c : cases) {
        server.on("POST", "/api/library/fetch", Reply{.status = c.status, .body = c.body});
        auto r = call("fetch_track", R"({"query":"Volare \"live\""})");
        std::string got = r ? *r : "!" + r.error();
        EXPECT_EQ(got, c.result) << c.status << " " << c.body;
    }
    EXPECT_EQ(server.requests().at(0).body, R"({"query":"Volare \"live\""})");
    // Fetch has a time-out of its own, cut here to 300 ms so that the reply held for 30 s cannot
    // arrive in time.
    t.app->config.fetch_timeout = std::chrono::milliseconds(300);
    server.on("POST", "/api/library/fetch", Reply{.body = "{}", .delay = std::chrono::seconds(30)});
    EXPECT_TRUE(error_of(call("fetch_track", R"({"query":"x"})")).starts_with("errore di rete: "));
}

} // namespace
} // namespace cadenza::test

namespace cadenza::test {
namespace {

// The real program: the upload picker goes out as a headless "pick" request and the
// chosen file reaches the server.
TEST(TransferEndToEnd, UploadThroughTheHeadlessPicker) {
    TempAppDirs dirs;
    TestServer music;
    music.on("POST", "/api/library/upload", Reply{.body = R"({"duplicate":true})"});
    const auto file = dirs.root.path() / "brano.mp3";
    write_file(file, "bytes");
    // A token written in the file (the older layout) is read as is.
    write_file(dirs.data_dir() / "settings.json",
               R"({"active_source":"profile","server_url":")" + music.url() + R"(","auth_token":"E2E"})");
    Headless app({{"XDG_DATA_HOME", (dirs.root.path() / "data").string()},
                  {"XDG_CACHE_HOME", (dirs.root.path() / "cache").string()}});

    // Sent as a raw line because the command cannot finish yet: the program first asks for a file,
    // and the test has to answer before the upload goes on.
    app.send_line(R"({"id":1,"cmd":"upload_track"})");
    auto pick_line = app.read_line();
    ASSERT_TRUE(pick_line);
    auto pick = parse_or_die(*pick_line);
    ASSERT_TRUE(pick.HasMember("pick")) << *pick_line;
    EXPECT_EQ(to_json_text(pick["pick"]["kind"]), R"("file")");
    EXPECT_EQ(to_json_text(pick["pick"]["filters"]),
              R"([{"name":"File audio","extensions":["mp3","flac","ogg","oga","opus","m4a","m4b","mp4",)"
              R"("wav","aif","aiff","wv","ape"]}])");
    // The reply must repeat the id of the pick request, which is separate from the command's id 1.
    JsonOut reply;
    reply.begin_object().member("pickReply", pick["pick"]["id"].GetUint64()).key("paths").begin_array();
    reply.value(file.string()).end_array().end_object();
    app.send_line(reply.take());
    auto answer_line = app.read_line();
    ASSERT_TRUE(answer_line);
    // The server's body is passed through unchanged under the command's own id; a duplicate is a
    // success, not an error.
    EXPECT_EQ(*answer_line, R"({"id":1,"ok":{"duplicate":true}})");
    ASSERT_EQ(music.count(), 1u);
    EXPECT_EQ(music.requests()[0].body, "bytes");
    EXPECT_EQ(music.requests()[0].header("x-filename"), "brano.mp3");
    EXPECT_EQ(music.requests()[0].header("Authorization"), "Bearer E2E");
    app.close_input();
    EXPECT_EQ(app.wait(), 0);
}

} // namespace
} // namespace cadenza::test
