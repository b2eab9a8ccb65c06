// The program against the real account server: `cadenza-server` runs on loopback
// over a temporary folder with one account, a few songs copied into the account's
// folder by hand and an archive for the fetch. Two headless instances of the program,
// each with its own data folders and its own keyring (two devices of one household),
// sign in to that account: one by name and password, one by one-click sign-in
// approved through the server's approval form. Every check goes through the
// program's commands, as the page would send them.

#include "base/json.hpp"

#include "support/headless.hpp"
#include "support/tagged_mp3.hpp"
#include "support/temp.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace cadenza::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name is also the account's folder under "music" and is spelled out again in the JSON and
// form bodies below, so a change must reach those too. Both constants are pasted in without
// escaping, so they must keep to characters that JSON and form encoding leave alone.
constexpr const char* kUser = "anna";
constexpr const char* kPassword = "ciliegia-sul-tetto-7";

// Makes one shell word of any text without NULs. Nothing is special inside single quotes except
// the quote itself, which is written by closing, adding an escaped quote and reopening: it's
// becomes 'it'\''s'. An empty string becomes '', which still counts as an argument.
std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command with `input` on its standard input; answers its exit status.
int run_with_input(const std::string& cmd, const std::string& input) {
    FILE* p = ::popen(cmd.c_str(), "w");
    if (!p) return -1;
    std::fwrite(input.data(), 1, input.size(), p);
    // pclose closes the pipe, which gives the command its end of input, and then waits for it. A
    // command that reads to the end would not finish before this.
    int status = ::pclose(p);
    // -1 stands for a command that could not be started or did not exit by itself, so it cannot be
    // mistaken for an exit status, which lies between 0 and 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads until the command's output ends and ignores its exit status; a command that cannot be
// started gives an empty string. Callers have to judge success by the text.
std::string output_of(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// A value that is not a string comes back as its JSON in angle brackets, so null gives "<null>".
// Comparing it with an expected text then fails and shows what was there, where reading it as a
// string would break.
std::string text(const JsonValue& v) {
    return v.IsString() ? std::string(as_view(v)) : "<" + to_json_text(v) + ">";
}

// A copy of the `ok` value of a reply (null with a failure naming what came back
// instead), so that it outlives the reply.
JsonDoc ok(const JsonDoc& reply) {
    // The failure is recorded here, but the caller goes on with a null. Callers that read members
    // therefore check IsObject or IsArray first, and those that expect null rely on this failure
    // to report an error reply.
    if (!reply.IsObject() || !reply.HasMember("ok")) {
        ADD_FAILURE() << "not an answer: " << to_json_text(reply);
        return parse_or_die("null");
    }
    // The values of a parsed document live in that document's memory, so the copy is made by
    // writing the value as text and parsing it again.
    return parse_or_die(to_json_text(reply["ok"]));
}

// A reply without an error comes back whole in angle brackets, so a call that wrongly succeeded
// fails the comparison with the expected message and shows its answer.
std::string error_of(const JsonDoc& reply) {
    return reply.IsObject() && reply.HasMember("error") ? text(reply["error"])
                                                        : "<" + to_json_text(reply) + ">";
}

// A session bus of its own with an unlocked Secret Service: the instance keeps its
// token apart from the other instance and from other tests running meanwhile.
class PrivateKeyring {
  public:
    PrivateKeyring() {
        // The daemon prints its address on one line and its process number on the next, then goes
        // on in the background. The first newline splits the two.
        auto printed = output_of("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
        auto nl = printed.find('\n');
        // On this path the address stays empty and bus_pid_ stays -1, so the destructor has
        // nothing to signal.
        if (nl == std::string::npos) {
            ADD_FAILURE() << "dbus-daemon did not start: " << printed;
            return;
        }
        address_ = printed.substr(0, nl);
        // stol stops at the newline that follows the digits.
        bus_pid_ = static_cast<pid_t>(std::stol(printed.substr(nl + 1)));
        fs::create_directories(dir_ / "run");
        // An XDG runtime folder has to be open to its owner alone.
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        // A non-empty password, else the login collection is never created.
        EXPECT_EQ(run_with_input("env DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(address_) +
                                     " XDG_RUNTIME_DIR=" + shell_quoted((dir_ / "run").string()) +
                                     " XDG_DATA_HOME=" + shell_quoted((dir_ / "data").string()) +
                                     " gnome-keyring-daemon --unlock --components=secrets >/dev/null",
                                 "cadenza-test"),
                  0);
    }
    ~PrivateKeyring() {
        // The keyring daemon leaves with its bus.
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    }
    // A copy would hold the same process number, and both destructors would signal it.
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;
    const std::string& address() const { return address_; }

  private:
    TempDir dir_;
    std::string address_;
    // -1 means that no bus was started. The destructor must test it, since kill with -1 signals
    // every process the user is allowed to signal.
    pid_t bus_pid_ = -1;
};

// `cadenza-server serve` on a free loopback port.
class ServerProcess {
  public:
    // Starts the server and returns once it has announced its address. Port 0 lets the system pick
    // a free one, so parallel runs do not collide, and the real port is known from the server's
    // first line alone. Failures are recorded without throwing and leave url() empty.
    ServerProcess(const fs::path& data, const fs::path& archive) {
        // argv holds pointers into these strings, so they need names and must live until the exec.
        const std::string data_arg = data.string(), archive_arg = archive.string();
        const char* argv[] = {
            CADENZA_SERVER_BIN,  "serve", "--data", data_arg.c_str(), "--listen", "127.0.0.1:0", "--archive",
            archive_arg.c_str(), nullptr};
        int out[2];
        // Close-on-exec keeps both original ends out of the server. The copy that dup2 puts on
        // descriptor 1 does not carry the flag, so the server's standard output stays connected.
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = ::fork();
        // The child either becomes the server or leaves through _exit, which skips the exit
        // handlers and buffered output it inherited from the test program. If fork fails, no
        // writer is left on the pipe, so the loop below meets its end and the start is reported as
        // failed.
        if (pid_ == 0) {
            // Ends with the test even when the test dies first.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], 1);
            ::execv(CADENZA_SERVER_BIN, const_cast<char**>(argv));
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's writing end closed, a server that dies early shows up as the end of
        // the pipe, and the loop stops without using up its 60 seconds.
        out_fd_ = out[0];
        std::string line;
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
            pollfd p{out_fd_, POLLIN, 0};
            // Waiting in slices of a second lets the loop look at the deadline again. An
            // interrupted poll is retried in the same way.
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(out_fd_, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        const std::string prefix = "listening on ";
        if (!line.starts_with(prefix) || line.find('\n') == std::string::npos) {
            ADD_FAILURE() << "cadenza-server did not start: " << line;
            return;
        }
        // Takes what stands between the prefix, 13 characters long, and the first newline. The
        // line may have come in several reads, and text after the newline is ignored.
        url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
    }
    // stop() sets pid_ to -1, so after an explicit stop just the pipe is left to close here.
    ~ServerProcess() {
        if (pid_ > 0) stop();
        if (out_fd_ >= 0) ::close(out_fd_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& url() const { return url_; }

    // SIGTERM, then the exit status.
    int stop() {
        ::kill(pid_, SIGTERM);
        // The wait also reaps the child, so its process number is free for reuse afterwards.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Keeps the destructor from signalling a number that may by then belong to another
        // process.
        pid_ = -1;
        // Follows the shell's convention: a server that ends by itself gives its own status, while
        // one killed by SIGTERM, signal 15, gives 128 + 15 = 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    // Kept open for the server's whole life: if the reading end were closed, a later line on its
    // standard output would raise SIGPIPE.
    int out_fd_ = -1;
    std::string url_;
};

// One device: the program with its own data, cache and keyring.
struct Device {
    TempDir home;
    PrivateKeyring keyring;
    std::unique_ptr<Headless> app;

    // Each address the program is given leads to the test's server. The sound goes to /dev/null
    // through SDL's disk driver, so playing needs no sound card.
    explicit Device(const std::string& server_url) {
        app = std::make_unique<Headless>(std::map<std::string, std::string>{
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"DBUS_SESSION_BUS_ADDRESS", keyring.address()},
            {"CADENZA_IDENTITY_URL", server_url},
            {"CADENZA_DEFAULT_SERVER_URL", server_url},
            {"CADENZA_RELEASES_URL", server_url},
            {"SDL_AUDIODRIVER", "disk"},
            {"SDL_DISKAUDIOFILE", "/dev/null"},
            {"SDL_DISKAUDIODELAY", "4"},
        });
    }
    // The arguments are raw JSON text, so callers have to quote and escape what they put in.
    JsonDoc call(const std::string& cmd, const std::string& args = "{}") { return app->call(cmd, args); }
    // Built on the XDG_CACHE_HOME set in the constructor; the two have to change together.
    fs::path offline_dir() const { return home.path() / "cache" / "com.cadenza.app" / "profile_audio"; }
};

// What the suite shares: the server with its account and songs, and both devices.
struct World {
    TempDir root;
    fs::path data = root / "server";
    fs::path archive = root / "archive";
    fs::path music = data / "music" / kUser;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Device> a; // signed in by name and password
    std::unique_ptr<Device> b; // signed in by one-click approval
    std::string url;
};

// Set by SetUpTestSuite and null again after TearDownTestSuite. The helpers below use it without a
// check, so they may run between those two points and not outside them.
World* world = nullptr;

// The arguments are pasted as they are, so a value with spaces must already have gone through
// shell_quoted. The data folder is the one the running server uses, which is how these commands
// reach its account and release.
std::string server_command(const std::string& args) {
    return shell_quoted(CADENZA_SERVER_BIN) + " " + args + " --data " + shell_quoted(world->data.string());
}

// The account's library as the program lists it: title to track record.
std::map<std::string, JsonDoc> by_title(const JsonValue& list) {
    // The records are copies and outlive the list. Of two tracks with one title the later wins, so
    // the tests that count entries need distinct titles.
    std::map<std::string, JsonDoc> out;
    if (!list.IsArray()) {
        ADD_FAILURE() << "not a track list: " << to_json_text(list);
        return out;
    }
    for (const auto& t : list.GetArray())
        out[text(t["title"])] = parse_or_die(to_json_text(t));
    return out;
}

std::string id_of(const std::string& title) {
    // A refresh: the songs copied by hand are indexed by the first one.
    auto tracks = by_title(ok(world->a->call("refresh_library")));
    auto it = tracks.find(title);
    if (it == tracks.end()) {
        ADD_FAILURE() << "no track titled " << title;
        // Not a real id: calls made with it fail on their own after the failure recorded above.
        return "?";
    }
    return text(it->second["id"]);
}

// Adds up regular files at every depth, such as the song under "Nora Lume"; folders count for
// nothing.
std::uint64_t folder_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

class ServerEndToEnd : public ::testing::Test {
  protected:
    // Runs once, before the first test. An ASSERT that fails returns at once and leaves later
    // members of the world null, which SetUp and TearDownTestSuite allow for. The account comes
    // first, then the songs, the server and the devices, which need its address.
    static void SetUpTestSuite() {
        // Assigned before anything else because server_command reads it.
        world = new World;
        auto& w = *world;
        // The password goes through standard input, so it does not appear in the process list.
        ASSERT_EQ(run_with_input(server_command("user add --name " + std::string(kUser)),
                                 std::string(kPassword) + "\n"),
                  0);
        // Songs copied into the account's folder by hand, one in a sub-folder and
        // with a cover; the archive's song; and the files the program uploads.
        make_mp3s(R"([
            {"path":")" +
                  (w.music / "Nora Lume" / "Alba.mp3").string() +
                  R"(","seconds":3,"id3v2":{"title":"Alba","artist":"Nora Lume","album":"Prima Luce"},
             "pictures":[{"mime":"image/jpeg","size":2000,"seed":3}]},
            {"path":")" +
                  (w.music / "Brezza.mp3").string() +
                  R"(","seconds":2,"id3v2":{"title":"Brezza","artist":"Nora Lume"}},
            {"path":")" +
                  (w.music / "Cielo.mp3").string() +
                  R"(","seconds":2,"id3v2":{"title":"Cielo","artist":"Tito Vela"}},
            {"path":")" +
                  (w.archive / "vento.mp3").string() +
                  R"(","seconds":2,"id3v2":{"title":"Vento di Maggio","artist":"Sara Onde"}},
            {"path":")" +
                  (w.root / "upload" / "Nuova strada è.mp3").string() +
                  R"(","seconds":2,"id3v2":{"title":"Nuova Strada","artist":"Tito Vela"}}
        ])");
        // Named like a song but holding plain text, so the upload test can show that the content
        // decides and not the extension.
        write_file(w.root / "upload" / "note.mp3", "non sono una canzone\n");

        w.server = std::make_unique<ServerProcess>(w.data, w.archive);
        w.url = w.server->url();
        // The constructor above records a failed start but cannot stop this function. An empty
        // address is the sign of it, and no device is started without a server.
        ASSERT_FALSE(w.url.empty());

        // Device A: the server's address, then name and password.
        w.a = std::make_unique<Device>(w.url);
        ASSERT_TRUE(ok(w.a->call("set_server_url", R"({"url":")" + w.url + R"("})")).IsNull());
        auto login = w.a->call("profile_login",
                               R"({"username":"anna","password":")" + std::string(kPassword) + R"("})");
        ASSERT_TRUE(ok(login).IsNull()) << to_json_text(login);

        // Device B: one-click sign-in, approved on the server's page.
        w.b = std::make_unique<Device>(w.url);
        auto started = w.b->call("sso_start");
        // A const reference to a returned value keeps it alive to the end of the block, so members
        // can be read from it afterwards. The tests below rely on the same rule.
        const auto& s = ok(started);
        ASSERT_TRUE(s.IsObject()) << to_json_text(started);
        const std::string code = text(s["code"]), verify = text(s["verifyUrl"]);
        // The address has to begin with the server's own, as that part is cut off below to get the
        // path for the web client.
        ASSERT_TRUE(verify.starts_with(w.url + "/approve?")) << verify;
        EXPECT_EQ(to_json_text(ok(w.b->call("sso_poll", R"({"code":")" + code + R"("})"))),
                  R"({"status":"pending","username":null})");
        httplib::Client web(w.url);
        // The client already holds the host, so it is given the rest: "/approve?" and what
        // follows.
        auto page = web.Get(verify.substr(w.url.size()));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->body.find(code), std::string::npos) << "the form carries the code";
        // A wrong password must not use up the code: the answer is 401 and the next poll still
        // says pending, so the right password can follow with the same code.
        auto wrong = web.Post("/approve", "username=anna&password=sbagliata&code=" + code,
                              "application/x-www-form-urlencoded");
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 401);
        EXPECT_EQ(to_json_text(ok(w.b->call("sso_poll", R"({"code":")" + code + R"("})"))),
                  R"({"status":"pending","username":null})");
        // The approval arrives through a plain web client, not through device B. B learns of it by
        // polling, and the first poll after it answers with the account's name.
        auto approved =
            web.Post("/approve", "username=anna&password=" + std::string(kPassword) + "&code=" + code,
                     "application/x-www-form-urlencoded");
        ASSERT_TRUE(approved);
        EXPECT_EQ(approved->status, 200);
        EXPECT_EQ(to_json_text(ok(w.b->call("sso_poll", R"({"code":")" + code + R"("})"))),
                  R"({"status":"approved","username":"anna"})");
        // The token is handed out once.
        EXPECT_EQ(to_json_text(ok(w.b->call("sso_poll", R"({"code":")" + code + R"("})"))),
                  R"({"status":"expired","username":null})");
    }

    // Also runs after a setup that failed halfway, hence the tests for null. The devices leave
    // while the server is still up, and each must exit with 0.
    static void TearDownTestSuite() {
        for (auto* d : {world->a.get(), world->b.get()}) {
            if (!d) continue;
            // Has to come before the wait, as the end of its input is what ends the program.
            d->app->close_input();
            EXPECT_EQ(d->app->wait(), 0);
        }
        if (world->server) {
            // 0 shows that the server handled the signal and closed down by itself; dying of it
            // would give 143.
            EXPECT_EQ(world->server->stop(), 0);
        }
        delete world;
        world = nullptr;
    }

    // A fatal failure here skips the test's body, where a() and b() would follow a null pointer.
    void SetUp() override {
        if (!world->a || !world->b) GTEST_FAIL() << "the server or a device did not start";
    }

    Device& a() { return *world->a; }
    Device& b() { return *world->b; }
};

// The tests share one account and its folder, so what one leaves behind is seen by the next. This
// one goes from listing to download to playback with a single song.
TEST_F(ServerEndToEnd, BothDevicesListTheAccountsLibraryAndOneDownloadsAndPlaysATrack) {
    for (auto* d : {&a(), &b()}) {
        EXPECT_EQ(to_json_text(ok(d->call("get_active_source"))), R"("profile")");
        EXPECT_EQ(to_json_text(ok(d->call("get_profile_username"))), R"("anna")");
        EXPECT_EQ(to_json_text(ok(d->call("get_server_url"))), "\"" + world->url + "\"");
    }

    // The hand-copied songs are indexed by the rescan the refresh sends.
    auto listed = by_title(ok(a().call("refresh_library")));
    for (const char* title : {"Alba", "Brezza", "Cielo"})
        ASSERT_TRUE(listed.contains(title)) << title;
    std::set<std::string> ids;
    for (const auto& [title, t] : listed) {
        const std::string id = text(t["id"]);
        // The id may hold letters, digits, "-" and "_", which need no escaping in a JSON text or
        // in an address.
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
                  std::string::npos)
            << id;
        ids.insert(id);
    }
    const auto& alba = listed["Alba"];
    EXPECT_EQ(text(alba["artist"]), "Nora Lume");
    EXPECT_EQ(text(alba["album"]), "Prima Luce");
    // An MP3 is made of whole frames, so its length is seldom exactly the one asked for.
    EXPECT_NEAR(alba["durationSecs"].GetDouble(), 3.0, 0.2);
    // This song was made without a picture, and the answer is null, not an address that leads
    // nowhere.
    EXPECT_TRUE(listed["Brezza"]["cover"].IsNull());
    // The cover is an address of the server that answers without a token.
    const std::string cover = text(alba["cover"]);
    ASSERT_TRUE(cover.starts_with(world->url + "/covers/")) << cover;
    // A new client with no headers of its own stands for a page that loads the picture directly.
    auto image = httplib::Client(world->url).Get(cover.substr(world->url.size()));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->status, 200);
    // The size given to the picture when the song was made.
    EXPECT_EQ(image->body.size(), 2000u);

    // The other device sees the same library.
    std::set<std::string> seen_by_b;
    // The map holds copies of the records, so the loop may go on after the reply they came from is
    // gone. B scans without asking for a rescan, as A's refresh has already indexed the songs.
    for (const auto& [title, t] : by_title(ok(b().call("scan_library"))))
        seen_by_b.insert(text(t["id"]));
    EXPECT_EQ(seen_by_b, ids);

    // Downloaded whole into the offline folder, then played from there.
    const std::string id = text(alba["id"]);
    EXPECT_TRUE(ok(a().call("download_track_offline", R"({"trackId":")" + id + R"("})")).IsNull());
    EXPECT_EQ(to_json_text(ok(a().call("list_downloaded_track_ids"))), "[\"" + id + "\"]");
    const auto copies = folder_entries(a().offline_dir());
    // Exactly one entry, so no partial or temporary file is left beside the copy, which is then
    // compared byte for byte with the original.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(a().offline_dir() / copies[0]), read_file(world->music / "Nora Lume" / "Alba.mp3"));

    EXPECT_TRUE(
        ok(a().call("player_play_tracks", R"({"trackIds":[")" + id + R"("],"startIndex":0,"shuffle":false})"))
            .IsNull());
    std::string status, current;
    // Playing starts some time after the command has answered, so the state is polled. The two
    // strings sit outside the lambda to show the last state seen if the wait runs out.
    wait_until([&] {
        auto snap = a().call("player_get_snapshot");
        const auto& s = ok(snap);
        if (!s.IsObject()) return true; // a failed call: the checks below say so
        status = text(s["status"]);
        // currentTrack can be something other than an object, so it is tested before its id is
        // read.
        current = s["currentTrack"].IsObject() ? text(s["currentTrack"]["id"]) : "";
        return status == "playing" && current == id;
    });
    EXPECT_EQ(status, "playing");
    EXPECT_EQ(current, id);
    // Stops the song so that it does not play on during the tests that follow.
    EXPECT_TRUE(ok(a().call("player_pause")).IsNull());
}

// What one device changes is read back on the other, which shows that it is kept with the account
// and not on the device.
TEST_F(ServerEndToEnd, FavoritesListensAndPlaylistsBelongToTheAccount) {
    const std::string brezza = id_of("Brezza"), cielo = id_of("Cielo"), alba = id_of("Alba");

    // Favorites set on one device are read on the other.
    EXPECT_EQ(to_json_text(ok(a().call("set_favorite", R"({"trackId":")" + brezza + R"(","on":true})"))),
              "true");
    const auto& favorites = ok(b().call("get_favorites"));
    ASSERT_TRUE(favorites.IsArray() && favorites.Size() == 1) << to_json_text(favorites);
    EXPECT_EQ(text(favorites[0]["trackId"]), brezza);
    EXPECT_TRUE(favorites[0]["addedAt"].IsString());
    // Removed from B and checked on A, so the change is seen in both directions and the list is
    // left empty.
    EXPECT_EQ(to_json_text(ok(b().call("set_favorite", R"({"trackId":")" + brezza + R"(","on":false})"))),
              "true");
    EXPECT_EQ(to_json_text(ok(a().call("get_favorites"))), "[]");
    EXPECT_EQ(error_of(a().call("set_favorite", R"({"trackId":"nessuno","on":true})")),
              "errore server: 404 Not Found");

    // A listen: the device reports the track playing, first at 5 s, then past 30 s.
    auto beat = [&](double position) {
        // Speaks for a device that does not exist, so the position can be set at will without
        // playing anything. std::to_string writes 5 as 5.000000, which is still a valid JSON
        // number.
        return a().call(
            "remote_heartbeat",
            R"({"deviceId":"dev-ascolto","name":"Computer","platform":"linux","wait":false,"state":)"
            R"({"trackId":")" +
                cielo +
                R"(","title":"Cielo","artist":"Tito Vela","cover":null,"isPlaying":true,)"
                R"("position":)" +
                std::to_string(position) + R"(,"duration":200,"queue":[],"index":0}})");
    };
    EXPECT_TRUE(ok(beat(5)).IsObject());
    // Needs an empty history, so an earlier test must not let a song play long enough to count. At
    // 5 seconds this one does not count either.
    EXPECT_EQ(to_json_text(ok(b().call("get_listen_history"))), "[]");
    EXPECT_TRUE(ok(beat(31)).IsObject());
    EXPECT_TRUE(ok(beat(45)).IsObject()); // the same start of the track: no second listen
    // Three reports, at 5, 31 and 45 seconds, make one entry: the second passes the mark and the
    // third belongs to the same playing. The totals below rest on this single listen.
    const auto& history = ok(b().call("get_listen_history"));
    ASSERT_TRUE(history.IsArray() && history.Size() == 1) << to_json_text(history);
    EXPECT_EQ(text(history[0]["trackId"]), cielo);
    EXPECT_EQ(text(history[0]["title"]), "Cielo");
    EXPECT_EQ(text(history[0]["artist"]), "Tito Vela");
    EXPECT_TRUE(history[0]["at"].IsString());
    const auto& stats = ok(a().call("get_stats"));
    ASSERT_TRUE(stats.IsObject()) << to_json_text(stats);
    EXPECT_EQ(stats["totalListens"].GetInt(), 1);
    EXPECT_EQ(stats["distinctTracks"].GetInt(), 1);
    ASSERT_EQ(stats["topTracks"].Size(), 1u) << to_json_text(stats);
    EXPECT_EQ(text(stats["topTracks"][0]["id"]), cielo);
    EXPECT_EQ(stats["topTracks"][0]["plays"].GetInt(), 1);
    ASSERT_EQ(stats["topArtists"].Size(), 1u) << to_json_text(stats);
    EXPECT_EQ(text(stats["topArtists"][0]["name"]), "Tito Vela");
    ASSERT_EQ(stats["recent"].Size(), 1u) << to_json_text(stats);
    // Signs the invented device off, as no program stands behind it.
    EXPECT_TRUE(ok(a().call("remote_bye", R"({"deviceId":"dev-ascolto"})")).IsNull());

    // A playlist made on one device, filled in order, read on the other.
    const auto& made = ok(a().call("create_playlist", R"({"title":"Viaggio","description":"in auto"})"));
    ASSERT_TRUE(made.IsObject()) << to_json_text(made);
    const std::string playlist = text(made["id"]);
    EXPECT_EQ(to_json_text(made["tracks"]), "[]");
    // The repeated song is accepted without an error but not added twice: brezza, alba, brezza
    // gives the list brezza, alba checked below.
    for (const auto& track : {brezza, alba, brezza})
        EXPECT_TRUE(ok(a().call("add_track_to_playlist",
                                R"({"playlistId":")" + playlist + R"(","trackId":")" + track + R"("})"))
                        .IsNull());
    const auto& lists = ok(b().call("get_playlists"));
    ASSERT_TRUE(lists.IsArray()) << to_json_text(lists);
    // Without this flag a missing playlist would pass, since the loop would then check nothing.
    bool found = false;
    for (const auto& p : lists.GetArray()) {
        if (text(p["id"]) != playlist) continue;
        found = true;
        EXPECT_EQ(text(p["title"]), "Viaggio");
        EXPECT_EQ(text(p["description"]), "in auto");
        EXPECT_EQ(to_json_text(p["tracks"]), "[\"" + brezza + "\",\"" + alba + "\"]");
    }
    EXPECT_TRUE(found) << to_json_text(lists);

    // The plan and the space used by the account's folder.
    EXPECT_EQ(to_json_text(ok(a().call("get_plan"))["max"]), "true");
    const auto& usage = ok(b().call("get_storage_usage"));
    ASSERT_TRUE(usage.IsObject()) << to_json_text(usage);
    EXPECT_EQ(text(usage["scope"]), "own");
    // Measured on disk after the answer, so nothing may be writing to the account's folder in
    // between.
    EXPECT_EQ(usage["usedBytes"].GetUint64(), folder_bytes(world->music));
}

TEST_F(ServerEndToEnd, UploadsAndTheArchiveFetchAddSongsToTheAccount) {
    // Counted after a refresh, so the songs copied by hand are already in it and the growth at the
    // end comes from this test alone.
    const auto before = by_title(ok(a().call("refresh_library"))).size();
    const auto song = world->root / "upload" / "Nuova strada è.mp3";
    const std::string upload = R"({"path":")" + song.string() + R"("})";

    // The upload keeps the file's name, accented letter included, and its bytes, so the song lands
    // in the account's folder as it was.
    const auto& added = ok(a().call("upload_track_path", upload));
    ASSERT_TRUE(added.IsObject()) << to_json_text(added);
    EXPECT_EQ(to_json_text(added["duplicate"]), "false");
    EXPECT_EQ(text(added["track"]["title"]), "Nuova Strada");
    EXPECT_EQ(read_file(world->music / "Nuova strada è.mp3"), read_file(song));
    // The same file sent from the other device is recognised as already there. The answer is
    // compared whole, so it must not carry a track.
    EXPECT_EQ(to_json_text(ok(b().call("upload_track_path", upload))), R"({"duplicate":true})");
    EXPECT_EQ(error_of(a().call("upload_track_path",
                                R"({"path":")" + (world->root / "upload" / "note.mp3").string() + R"("})")),
              "il file non è un MP3 valido");
    // The refused file must leave nothing in the account's folder.
    EXPECT_FALSE(fs::exists(world->music / "note.mp3"));

    // The archive's song, found by words of its title and artist.
    EXPECT_EQ(
        to_json_text(ok(b().call("fetch_track", R"({"query":"vento maggio onde"})"))),
        R"({"ok":true,"saltato":false,"messaggio":"Aggiunta alla libreria: «Vento di Maggio – Sara Onde»."})");
    // A different query from the other device leads to the same song. This time "saltato" is true,
    // because B's fetch has already put it in the shared library.
    EXPECT_EQ(
        to_json_text(ok(a().call("fetch_track", R"({"query":"Vento di Maggio"})"))),
        R"({"ok":true,"saltato":true,"messaggio":"«Vento di Maggio – Sara Onde» è già nella tua libreria."})");
    // Finding nothing is a normal answer, not an error: the outer "ok" is there, and the one
    // inside it says false.
    const auto& missing = ok(a().call("fetch_track", R"({"query":"tamburi lontani"})"));
    EXPECT_EQ(to_json_text(missing["ok"]), "false");
    EXPECT_TRUE(text(missing["messaggio"]).starts_with("Non ho trovato")) << to_json_text(missing);

    // Both are in the list without a rescan.
    auto after = by_title(ok(b().call("scan_library")));
    // Two more than before: the uploaded song and the fetched one. The duplicate, the refused file
    // and the second fetch add nothing, so 3 songs become 5.
    EXPECT_EQ(after.size(), before + 2);
    EXPECT_TRUE(after.contains("Nuova Strada"));
    EXPECT_TRUE(after.contains("Vento di Maggio"));
    const std::string fetched = text(after["Vento di Maggio"]["id"]);
    // A fetched song has a working id and can be downloaded like the others.
    EXPECT_TRUE(ok(a().call("download_track_offline", R"({"trackId":")" + fetched + R"("})")).IsNull());
}

TEST_F(ServerEndToEnd, UpdateCheckReadsTheReleaseSetOnTheServer) {
    // With no release set yet the server answers 404, so this check has to come before the first
    // "release set".
    EXPECT_EQ(error_of(a().call("check_update")), "errore server: 404 Not Found");
    // The release is set by a separate process while the server runs, and the next check must see
    // it without a restart. The notes are quoted for their spaces.
    ASSERT_EQ(run_with_input(server_command("release set --version 99.1.0 --url https://esempio.it/cadenza "
                                            "--notes " +
                                            shell_quoted("Novità: code condivise")),
                             ""),
              0);
    // The program's own version has to stay between 0.0.1 and 99.1.0 for both halves of this test
    // to hold.
    const auto& newer = ok(a().call("check_update"));
    ASSERT_TRUE(newer.IsObject()) << to_json_text(newer);
    EXPECT_EQ(text(newer["latest"]), "99.1.0");
    EXPECT_EQ(text(newer["url"]), "https://esempio.it/cadenza");
    EXPECT_EQ(text(newer["notes"]), "Novità: code condivise");
    EXPECT_EQ(to_json_text(newer["updateAvailable"]), "true");
    ASSERT_EQ(
        run_with_input(server_command("release set --version 0.0.1 --url https://esempio.it/vecchia"), ""),
        0);
    // The second release replaces the first. An older one is still reported as the latest, but it
    // does not count as an update.
    const auto& older = ok(b().call("check_update"));
    EXPECT_EQ(text(older["latest"]), "0.0.1");
    EXPECT_EQ(to_json_text(older["updateAvailable"]), "false");
}

// Sends a heartbeat that the server may hold, without waiting for its answer.
void hold_heartbeat(Device& d, const std::string& request_id, const std::string& device_id) {
    // Written straight to the program's input, as call() would wait for the reply. The caller
    // picks the request id and later hands it to answer_to to find that reply.
    d.app->send_line(R"({"id":")" + request_id + R"(","cmd":"remote_heartbeat","args":{"deviceId":")" +
                     device_id + R"(","name":"Cucina","platform":"linux","state":null,"wait":true}})");
}

// The answer to the request sent with `request_id`.
JsonDoc answer_to(Device& d, const std::string& request_id) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
        // A second at a time, so the limit of 20 seconds is looked at even when nothing arrives.
        auto line = d.app->read_line(1s);
        if (!line) continue;
        auto doc = parse_or_die(*line);
        // Lines may lack an id or carry that of another request, so its presence and type are
        // tested before it is compared.
        if (doc.IsObject() && doc.HasMember("id") && doc["id"].IsString() && as_view(doc["id"]) == request_id)
            return doc;
        // A line meant for someone else is kept in the program's list, not dropped.
        d.app->others.push_back(*line);
    }
    ADD_FAILURE() << "no answer to " << request_id;
    // An empty object has no "ok", so a caller that unwraps it records a failure as well and goes
    // on with null.
    return parse_or_die("{}");
}

// Follows one session in order: both devices report in, A commands B, the playback moves from A to
// B, and B leaves. Each step relies on the state left on the server by the one before.
TEST_F(ServerEndToEnd, OneDeviceCommandsTheOtherAndHandsItThePlayback) {
    const std::string alba = id_of("Alba"), brezza = id_of("Brezza"), cielo = id_of("Cielo");
    // The state is pasted as JSON: "null" for a device that plays nothing, an object for one that
    // does. With "wait" false the server answers at once.
    auto beat = [](Device& d, const std::string& device_id, const std::string& state) {
        return d.call("remote_heartbeat",
                      R"({"deviceId":")" + device_id +
                          R"(","name":"Computer","platform":"linux","wait":false,"state":)" + state + "}");
    };
    EXPECT_EQ(to_json_text(ok(beat(b(), "dev-b", "null"))),
              R"({"commands":[],"outputDeviceId":null,"outputState":null})");
    EXPECT_TRUE(ok(beat(a(), "dev-a", "null")).IsObject());
    const auto& devices = ok(a().call("remote_devices"));
    ASSERT_TRUE(devices.IsArray()) << to_json_text(devices);
    std::map<std::string, std::string> online;
    // Joins two flags into one text, online first and then output, so "truefalse" is a device that
    // is online but not the output. A device missing from the list gives an empty text and fails
    // the check.
    for (const auto& d : devices.GetArray())
        online[text(d["id"])] = to_json_text(d["online"]) + to_json_text(d["isOutput"]);
    EXPECT_EQ(online["dev-a"], "truefalse");
    EXPECT_EQ(online["dev-b"], "truefalse");

    // B waits; A's "play" wakes B's held heartbeat.
    hold_heartbeat(b(), "attesa-1", "dev-b");
    // Silence for 300 ms shows that the heartbeat is being held. Without this check, an answer
    // sent at once would look the same as one woken by the command.
    EXPECT_FALSE(b().app->read_line(300ms)) << "answered before any command";
    EXPECT_TRUE(ok(a().call("remote_command", R"({"deviceId":"dev-b","action":"play"})")).IsNull());
    auto woken = answer_to(b(), "attesa-1");
    EXPECT_EQ(to_json_text(ok(woken)["commands"]), R"([{"action":"play","value":null}])");

    // A command queued while nobody waits comes with the next heartbeat, once.
    EXPECT_TRUE(
        ok(a().call("remote_command", R"({"deviceId":"dev-b","action":"seek","value":12.5})")).IsNull());
    EXPECT_EQ(to_json_text(ok(beat(b(), "dev-b", "null"))["commands"]),
              R"([{"action":"seek","value":12.5}])");
    // The second heartbeat gets an empty list, so a command is handed over once and not repeated.
    EXPECT_EQ(to_json_text(ok(beat(b(), "dev-b", "null"))["commands"]), "[]");
    EXPECT_EQ(error_of(a().call("remote_command", R"({"deviceId":"dev-nessuno","action":"play"})")),
              "errore server: 404 Not Found");

    // A plays a queue; choosing B as the output moves it there and pauses A.
    const std::string queue = "[\"" + alba + "\",\"" + brezza + "\",\"" + cielo + "\"]";
    // A reports the second of three songs, index 1, at 12 seconds out of 180. These are the values
    // B must receive below.
    EXPECT_TRUE(
        ok(beat(a(), "dev-a",
                R"({"trackId":")" + brezza +
                    R"(","title":"Brezza","artist":"Nora Lume","cover":null,"isPlaying":true,"position":12,)"
                    R"("duration":180,"queue":)" +
                    queue + R"(,"index":1,"at":0})"))
            .IsObject());
    // B is put on hold first, so the change of output has a waiting heartbeat to wake, as "play"
    // did above.
    hold_heartbeat(b(), "attesa-2", "dev-b");
    EXPECT_TRUE(ok(a().call("remote_set_output", R"({"deviceId":"dev-b"})")).IsNull());
    auto handed = answer_to(b(), "attesa-2");
    const auto& reply = ok(handed);
    ASSERT_TRUE(reply.IsObject()) << to_json_text(handed);
    EXPECT_EQ(text(reply["outputDeviceId"]), "dev-b");
    ASSERT_TRUE(reply["commands"].IsArray() && reply["commands"].Size() == 1) << to_json_text(reply);
    const auto& take_over = reply["commands"][0];
    EXPECT_EQ(text(take_over["action"]), "take_over");
    EXPECT_EQ(to_json_text(take_over["value"]["queue"]), queue);
    EXPECT_EQ(to_json_text(take_over["value"]["index"]), "1");
    EXPECT_EQ(to_json_text(take_over["value"]["isPlaying"]), "true");
    // A range and not an exact value, as playing may have moved on since A's report: not before 12
    // seconds and not past the song's length of 180.
    EXPECT_GE(take_over["value"]["position"].GetDouble(), 12.0);
    EXPECT_LE(take_over["value"]["position"].GetDouble(), 180.0);
    // A was not waiting, so its half of the handover, the pause and the new output, comes with its
    // next heartbeat.
    const auto& a_next = ok(beat(a(), "dev-a", "null"));
    EXPECT_EQ(to_json_text(a_next["commands"]), R"([{"action":"pause","value":null}])");
    EXPECT_EQ(text(a_next["outputDeviceId"]), "dev-b");
    // The map is reused, and an entry from the earlier list would hide a device missing from the
    // new one.
    online.clear();
    const auto seen_by_b = ok(b().call("remote_devices"));
    for (const auto& d : seen_by_b.GetArray())
        online[text(d["id"])] = to_json_text(d["online"]) + to_json_text(d["isOutput"]);
    EXPECT_EQ(online["dev-a"], "truefalse");
    EXPECT_EQ(online["dev-b"], "truetrue");

    // B leaves: offline at once, and no longer the output A sees.
    EXPECT_TRUE(ok(b().call("remote_bye", R"({"deviceId":"dev-b"})")).IsNull());
    online.clear();
    const auto after_bye = ok(a().call("remote_devices"));
    for (const auto& d : after_bye.GetArray())
        online[text(d["id"])] = to_json_text(d["online"]);
    EXPECT_EQ(online["dev-b"], "false");
    // The output is cleared along with B's leaving, so A is no longer pointed at a device that is
    // gone.
    EXPECT_TRUE(ok(beat(a(), "dev-a", "null"))["outputDeviceId"].IsNull());
    EXPECT_TRUE(ok(a().call("remote_bye", R"({"deviceId":"dev-a"})")).IsNull());
}

} // namespace
} // namespace cadenza::test
