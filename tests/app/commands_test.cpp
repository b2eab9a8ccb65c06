/*
 * Checks the command table, the argument rules applied before dispatch, and the headless bridge
 * that exchanges one JSON message per line. The table and argument tests ask command_list() and
 * check_call directly, while the open_external test goes through a TestApp whose opener records
 * what it was given. Bridge tests use test::Headless for plain exchanges, and BridgeOverPipes
 * where a test must call a picker itself and then answer it. In that fixture the bridge serves on
 * its own thread, so the test can read a request while a worker waits.
 */
#include "app/command_list.hpp"
#include "app/startup.hpp"
#include "platform/headless/bridge.hpp"

#include "support/app.hpp"
#include "support/headless.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <ext/stdio_filebuf.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace cadenza {
namespace {

TEST(CommandTable, NamesAreUniqueAndKnown) {
    std::set<std::string_view> names;
    // insert reports false for a name already in the set, so a duplicate is named in the failure
    // instead of only lowering the count.
    for (const auto& c : command_list().commands())
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // The page's 55, player_open_files for files handed over by the desktop,
    // get_default_server_url for the program's server setting,
    // library_get_audio_info for the information dialog, and
    // player_set_replay_gain for the volume normalisation.
    EXPECT_EQ(names.size(), 59u);
    EXPECT_EQ(command_list().find("player_set_replay_gain")->kind, CommandKind::Sync);
    EXPECT_EQ(command_list().find("library_get_audio_info")->kind, CommandKind::Sync);
    EXPECT_EQ(command_list().find("get_default_server_url")->kind, CommandKind::Sync);
    EXPECT_EQ(command_list().find("player_seek")->kind, CommandKind::Sync);
    EXPECT_EQ(command_list().find("scan_library")->kind, CommandKind::Async);
    // Lookup is case-sensitive, and an unknown name gives null.
    EXPECT_EQ(command_list().find("Get_App_Info"), nullptr);
}

TEST(Dispatcher, ChecksArgumentsBeforeAnyHandlerRuns) {
    struct Case {
        const char* cmd;
        const char* args;
        const char* error; // empty: accepted
    };
    // The integer rows sit on both sides of the limits: 18446744073709551615 (2^64 - 1) is
    // accepted as an index and one more is refused, and 4294967295 (2^32 - 1) is the last value
    // accepted for minutes. Other rows show that value may be absent, null or an object, and that
    // an extra key is ignored.
    const Case cases[] = {
        {"player_play_queue_index", R"({"index": 3})", ""},
        {"player_play_queue_index", R"({"index": -1})", "index deve essere un intero non negativo"},
        {"player_play_queue_index", R"({"index": 1.5})", "index deve essere un intero non negativo"},
        {"player_play_queue_index", R"({"index": "3"})", "index deve essere un intero non negativo"},
        {"player_play_queue_index", R"({"index": 18446744073709551615})", ""},
        {"player_play_queue_index", R"({"index": 18446744073709551616})", "index deve essere"},
        {"player_set_sleep_timer", R"({"minutes": 4294967295})", ""},
        {"player_set_sleep_timer", R"({"minutes": 4294967296})",
         "minutes deve essere un intero non negativo a 32 bit"},
        {"player_seek", R"({"positionSecs": 3})", ""},
        {"player_seek", R"({"positionSecs": null})", "positionSecs deve essere un numero"},
        {"player_set_volume", R"({"volume": 0.5})", ""},
        {"player_play_tracks", R"({"trackIds": ["a"], "startIndex": 0, "shuffle": false})", ""},
        {"player_play_tracks", R"({"trackIds": ["a", 1], "startIndex": 0, "shuffle": false})",
         "trackIds deve essere un elenco di stringhe"},
        {"player_play_tracks", R"({"trackIds": [], "startIndex": 0, "shuffle": 0})",
         "shuffle deve essere un booleano"},
        {"create_playlist", R"({"title": "x"})", "argomento mancante per create_playlist: description"},
        {"remote_command", R"({"deviceId": "d", "action": "play"})", ""},
        {"remote_command", R"({"deviceId": "d", "action": "play", "value": null})", ""},
        {"remote_command", R"({"deviceId": "d", "action": "seek", "value": {"s": 1}})", ""},
        {"open_external", R"({"url": "https://x.example", "extra": 1})", ""},
        {"open_external", R"([1])", "atteso un oggetto"},
    };
    for (const auto& c : cases) {
        JsonDoc args;
        args.Parse(c.args);
        auto why = check_call(*command_list().find(c.cmd), args);
        if (*c.error == '\0') {
            EXPECT_FALSE(why) << c.cmd << " " << c.args << ": " << why.value_or("");
        } else {
            // Stops here when the call was accepted, since the next line reads the message.
            ASSERT_TRUE(why) << c.cmd << " " << c.args;
            // A substring match, so a row may give only the part of the message that matters.
            EXPECT_NE(why->find(c.error), std::string::npos) << *why;
        }
    }
}

// One good address must reach the opener, the refused ones must leave its record as it was, and a
// failure of the opener itself must come back as the error of the command.
TEST(CoreCommands, OpenExternalOpensOnlyWebAddresses) {
    test::TestApp t;
    EXPECT_EQ(t.call("open_external", R"({"url": "https://example.org/verify?c=1"})"), "null");
    EXPECT_EQ(t.opener.opened, std::vector<std::string>{"https://example.org/verify?c=1"});
    // Other schemes, a bare path, a single slash, an empty host and a space inside the host.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "http:/x",
                            "https://", "https://a b", "smb://host/share"}) {
        // to_json_text quotes and escapes the address, so it arrives as a valid JSON string.
        auto r = t.call("open_external", std::string(R"({"url": )") +
                                             to_json_text(JsonValue(rapidjson::StringRef(url))) + "}");
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "indirizzo non consentito: si possono aprire solo pagine http o https");
    }
    EXPECT_EQ(t.opener.opened.size(), 1u);
    // The address is plain http, so this also shows that http passes the check and gets as far as
    // the opener.
    t.opener.failure = "Operation not supported";
    EXPECT_EQ(t.call("open_external", R"({"url": "http://x.example"})").error(), "Operation not supported");
}

TEST(HeadlessBridge, AnswersAppInfoExactlyAndExitsCleanly) {
    test::TempAppDirs dirs;
    test::Headless h;
    h.send_line(R"({"id":1,"cmd":"get_app_info"})");
    // Compared as text, so key order and the version number count.
    EXPECT_EQ(h.read_line(), R"({"id":1,"ok":{"name":"Cadenza","platform":"linux","version":"3.5.1"}})");
    EXPECT_EQ(h.wait(), 0);
}

TEST(HeadlessBridge, RejectsBadCallsAndKeepsAnswering) {
    test::TempAppDirs dirs;
    test::Headless h;
    // Each request is paired with its exact reply. An id comes back as it was sent, number or
    // text, and a line without a usable id gets an error without one. The last pair shows the
    // bridge still answers after all the refusals. One reply needs the R"x( delimiter because its
    // text contains a parenthesis followed by a quote.
    const std::pair<std::string, std::string> exchanges[] = {
        {R"({"id":1,"cmd":"no_such_command"})", R"({"id":1,"error":"comando sconosciuto: no_such_command"})"},
        {R"({"id":2,"cmd":"open_external","args":{}})",
         R"({"id":2,"error":"argomento mancante per open_external: url"})"},
        {R"({"id":3,"cmd":"player_play_queue_index","args":{"index":"2"}})",
         R"({"id":3,"error":"argomento non valido per player_play_queue_index: index deve essere un intero non negativo"})"},
        {R"({"id":"q","cmd":"player_move_queue_item","args":{"from":-1,"to":0}})",
         R"({"id":"q","error":"argomento non valido per player_move_queue_item: from deve essere un intero non negativo"})"},
        {"not json at all",
         R"({"error":"richiesta non valida: json error: Invalid value. at line 1 column 2"})"},
        {R"({"cmd":"get_app_info"})",
         R"x({"error":"richiesta non valida: attesi \"id\" (numero o testo) e \"cmd\" (testo)"})x"},
        {R"({"pickReply":9,"paths":[]})", R"({"error":"risposta a una scelta sconosciuta: 9"})"},
        {R"({"id":4,"cmd":"get_app_info"})",
         R"({"id":4,"ok":{"name":"Cadenza","platform":"linux","version":"3.5.1"}})"},
    };
    for (const auto& [request, reply] : exchanges) {
        h.send_line(request);
        EXPECT_EQ(h.read_line(), reply);
    }
    EXPECT_EQ(h.wait(), 0);
}

// Runs the bridge in-process over pipes, to follow a pick request from the worker
// that asks to the reply that releases it.
struct BridgeOverPipes {
    // In each pair, [0] is the reading end and [1] the writing end; the test keeps to_bridge[1]
    // and from_bridge[0].
    int to_bridge[2];
    int from_bridge[2];
    // Declared before the stream that reads through it, so it is destroyed after it.
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> inbuf;
    std::unique_ptr<std::istream> in;
    FILE* out;
    std::unique_ptr<HeadlessBridge> bridge;
    // Declared after the bridge, so the app, whose dialogs pointer refers to the bridge, is
    // destroyed first.
    test::TestApp t;
    std::thread server;

    BridgeOverPipes() {
        EXPECT_EQ(::pipe(to_bridge), 0);
        EXPECT_EQ(::pipe(from_bridge), 0);
        // The buffer takes over the descriptor and closes it when destroyed, which is why the
        // destructor leaves to_bridge[0] alone.
        inbuf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(to_bridge[0], std::ios::in);
        in = std::make_unique<std::istream>(inbuf.get());
        out = ::fdopen(from_bridge[1], "w");
        bridge = std::make_unique<HeadlessBridge>(out);
        t.app->dialogs = bridge.get();
        // Started last, because the thread uses the app, the bridge and the input stream at once.
        server = std::thread([this] { bridge->serve(call_commands(*t.app), *in); });
    }
    // The order matters: closing the input lets serve return, join waits for that, and only then
    // can out be closed, as the thread may write to it until it ends.
    ~BridgeOverPipes() {
        close_input();
        server.join();
        std::fclose(out);
        ::close(from_bridge[0]);
    }
    void send(const std::string& line) {
        ASSERT_EQ(::write(to_bridge[1], (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1));
    }
    void close_input() {
        if (to_bridge[1] >= 0) ::close(to_bridge[1]);
        // Marks the end as closed, so a test may close it early and the destructor does not close
        // it again.
        to_bridge[1] = -1;
    }
    std::string read_line() {
        std::string line;
        char c;
        // One byte at a time, so nothing past the newline is taken from the next message. It
        // blocks until a line arrives, and returns what it has if the pipe ends.
        while (::read(from_bridge[0], &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
};

TEST(HeadlessBridge, PickRequestBlocksTheWorkerUntilItsReply) {
    BridgeOverPipes p;
    std::vector<std::filesystem::path> chosen;
    // pick_files does not return before its reply, so it needs a thread other than the one that
    // answers.
    std::thread worker([&] { chosen = p.bridge->pick_files({{"Audio MP3", {"mp3"}}}); });
    EXPECT_EQ(p.read_line(),
              R"({"pick":{"id":1,"kind":"files","filters":[{"name":"Audio MP3","extensions":["mp3"]}]}})");
    p.send(R"({"pickReply":1,"paths":["/a/uno.mp3","/b/due.mp3"]})");
    // chosen may be read only after the join, since the worker writes it.
    worker.join();
    EXPECT_EQ(chosen, (std::vector<std::filesystem::path>{"/a/uno.mp3", "/b/due.mp3"}));

    // Starts with a value, so the final check proves the picker answered with nothing.
    std::optional<std::filesystem::path> folder = "/unset";
    std::thread second([&] { folder = p.bridge->pick_folder(); });
    // Request ids go on counting across kinds of picker: the files request was 1, this one is 2.
    EXPECT_EQ(p.read_line(), R"({"pick":{"id":2,"kind":"folder","filters":[]}})");
    p.send(R"({"pickReply":2,"paths":[]})");
    second.join();
    EXPECT_FALSE(folder); // an empty reply is a cancel
}

TEST(HeadlessBridge, EndOfInputCancelsOpenPickers) {
    BridgeOverPipes p;
    std::optional<std::filesystem::path> file = "/unset";
    std::thread worker([&] { file = p.bridge->pick_file({}); });
    EXPECT_EQ(p.read_line(), R"({"pick":{"id":1,"kind":"file","filters":[]}})");
    // No reply is sent; the end of input alone must release the worker, or the join below would
    // never return.
    p.close_input();
    worker.join();
    EXPECT_FALSE(file);
}

} // namespace
} // namespace cadenza
