/*
 * Checks how profile tracks are downloaded, named, listed and found again in the profile_audio
 * cache folder, and how the profile library is fetched. A track id becomes a file name, the body
 * is stored under that name, and a later request is answered from the folder if a usable copy is
 * there. Much of the work is planting awkward files before a download and checking what is left
 * afterwards. A small raw socket server supplies the one reply that has to break off in the
 * middle.
 */
#include "support/server_fixture.hpp"

#include "profile/offline.hpp"

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cadenza::test {
namespace {

using Offline = NetFixture;
namespace fs = std::filesystem;

// Accepts one connection, writes a fixed reply and closes it.
class OneShotRawServer {
  public:
    // Binds to port 0, so the system picks a free port that getsockname reads back. Listening
    // starts before the thread does, which lets a client connect even if accept has not been
    // reached yet.
    explicit OneShotRawServer(std::string reply) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once fd_ is set, because the thread reads it through this. The reply is
        // moved into the closure and lives as long as the thread needs it.
        thread_ = std::thread([this, reply = std::move(reply)] {
            int c = ::accept(fd_, nullptr, nullptr);
            // Reached when the destructor shuts the socket down before a client came.
            if (c < 0) return;
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~OneShotRawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown wakes a thread still waiting in accept, without which this join could hang.
        // The descriptor is closed only after the join, so the thread cannot use a number that was
        // already given back.
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(SanitizeId, KeepsAsciiAlnumAndDashOnePlaceholderPerCharacter) {
    EXPECT_EQ(sanitize_id("Ab-9"), "Ab-9");
    EXPECT_EQ(sanitize_id("a.b/c d_e"), "a_b_c_d_e");
    // The accented letter takes two bytes and the emoji four, but each gives one underscore; with
    // the space between them that makes three.
    EXPECT_EQ(sanitize_id("caff\xC3\xA8 \xF0\x9F\x8E\xB5"), "caff___");
    EXPECT_EQ(sanitize_id("../x"), "___x");
    EXPECT_EQ(sanitize_id(""), "");
}

TEST(OfflineFileName, KeepsTodaysNameOnlyForIdsThatSanitizeToThemselves) {
    EXPECT_EQ(offline_file_name("Ab-9"), "Ab-9.mp3");
    EXPECT_EQ(offline_file_name("a_b"), "a_b.mp3");
    // An empty id sanitizes to itself, so it keeps the bare suffix as its name.
    EXPECT_EQ(offline_file_name(""), ".mp3");
    // Ids that sanitize alike get names of their own, none of them a kept name.
    std::set<std::string> names{"a_b.mp3"};
    // The first three all sanitize to a_b and the two accented ones both to a_, so the sanitized
    // text alone could not keep them apart.
    for (const char* id : {"a/b", "a.b", "a b", "a\xC3\xA8", "a\xC3\xA9", "../b"}) {
        const std::string name = offline_file_name(id);
        // A sanitized id contains no dot, so a name with a further dotted part before .mp3 cannot
        // equal a kept name such as a_b.mp3.
        EXPECT_TRUE(name.starts_with(sanitize_id(id) + ".")) << name;
        EXPECT_TRUE(name.ends_with(".mp3")) << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    // A very long id is cut short before its hash, so that the name and the
    // temporary name of its download stay within the 255 bytes a name may have.
    const std::string longest_temp_suffix = ".4194304.18446744073709551615.tmp";
    // The suffix above is 33 bytes long, which leaves at most 222 for the name. The run of letters
    // sanitizes to itself and is still shortened, so length is a second reason for a name to
    // differ from its id.
    for (const std::string& id : {std::string(300, 'a'), std::string(300, '.')}) {
        const std::string name = offline_file_name(id);
        EXPECT_LE(name.size() + longest_temp_suffix.size(), 255u);
        EXPECT_TRUE(names.insert(name).second) << name;
    }
}

TEST_F(Offline, DownloadStoresTheBodyUnderItsOwnName) {
    sign_in();
    // The zero byte is added as a string of its own, since a literal would end there. With it and
    // the two high bytes, the comparison below fails if the body is cut at a zero or handled as
    // text.
    const std::string audio = std::string("ID3", 3) + std::string(1, '\0') + "\xFF\xFB" + " binary";
    server.on("GET", "/api/library/stream/a.b/c d", Reply{.body = audio, .content_type = "audio/mpeg"});
    EXPECT_EQ(ok_of(call("list_downloaded_track_ids")), "[]");
    EXPECT_EQ(ok_of(call("download_track_offline", R"({"trackId":"a.b/c d"})")), "null");
    auto r = server.requests().at(0);
    EXPECT_EQ(r.target, "/api/library/stream/a.b/c%20d");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    const std::string name = offline_file_name("a.b/c d");
    EXPECT_EQ(read_file(dirs.cache_dir() / "profile_audio" / name), audio);
    // The listing gives the file name without its four-character suffix, which for this id is not
    // the track id itself.
    EXPECT_EQ(ok_of(call("list_downloaded_track_ids")), "[\"" + name.substr(0, name.size() - 4) + "\"]");
    // A second request is answered from the folder.
    EXPECT_EQ(ok_of(call("download_track_offline", R"({"trackId":"a.b/c d"})")), "null");
    EXPECT_EQ(server.count(), 1u);
}

TEST_F(Offline, TracksWhoseIdsSanitizeAlikeKeepTheirOwnAudio) {
    sign_in();
    // Only a_b sanitizes to itself and keeps the plain name; the other three would land on the
    // same file without their longer names.
    const std::vector<std::string> ids = {"a_b", "a.b", "a/b", "a b"};
    for (const auto& id : ids)
        server.on("GET", "/api/library/stream/" + id, Reply{.body = "audio of " + id});
    for (const auto& id : ids) {
        EXPECT_EQ(ok_of(call("download_track_offline", R"({"trackId":")" + id + R"("})")), "null") << id;
        // What the queue plays is that same file.
        auto account = Profile{server.url(), "tok"};
        auto copy = offline_copy(*t.app, account, id);
        // Two checks for two layers: the lookup has to succeed, and it has to have found a copy.
        // Only then may **copy be read.
        ASSERT_TRUE(copy && *copy) << id;
        EXPECT_EQ(read_file(**copy), "audio of " + id) << id;
    }
    EXPECT_EQ(server.count(), ids.size());
    EXPECT_EQ(folder_entries(dirs.cache_dir() / "profile_audio").size(), ids.size());
    EXPECT_TRUE(fs::exists(dirs.cache_dir() / "profile_audio" / "a_b.mp3"));
}

TEST_F(Offline, OnlyANonEmptyRegularFileCountsAsDownloaded) {
    sign_in();
    const fs::path dir = dirs.cache_dir() / "profile_audio";
    // Lies outside the audio folder and is the target of the "link" case. A download that wrote
    // through the link would overwrite it, which the check after the loop would show.
    const fs::path elsewhere = dirs.root.path() / "user-file.mp3";
    write_file(elsewhere, "the user's own file");
    struct Case {
        const char* id;
        // Puts an obstacle at the very path the download is going to use.
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"empty", [](const fs::path& p) { write_file(p, ""); }},
        {"folder", [](const fs::path& p) { fs::create_directories(p); }},
        {"link", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }},
        {"dangling", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    fs::create_directories(dir);
    for (const auto& c : cases) {
        // These ids are plain letters, so each file name is simply the id plus .mp3.
        const fs::path copy = dir / (std::string(c.id) + ".mp3");
        c.plant(copy);
        EXPECT_EQ(ok_of(call("list_downloaded_track_ids")), "[]") << c.id;
        server.on("GET", std::string("/api/library/stream/") + c.id, Reply{.body = "audio"});
        EXPECT_EQ(ok_of(call("download_track_offline", R"({"trackId":")" + std::string(c.id) + R"("})")),
                  "null")
            << c.id;
        // symlink_status does not follow links, so a link left in place fails here even though it
        // points to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy))) << c.id;
        EXPECT_EQ(read_file(copy), "audio") << c.id;
        // Clears the folder, because the next round expects an empty listing.
        fs::remove(copy);
    }
    // One request per case: no obstacle was taken for a finished download.
    EXPECT_EQ(server.count(), std::size(cases));
    EXPECT_EQ(read_file(elsewhere), "the user's own file");

    // A folder with files inside is never removed: the download fails instead.
    write_file(dir / "full.mp3" / "inside", "x");
    server.on("GET", "/api/library/stream/full", Reply{.body = "audio"});
    EXPECT_TRUE(error_of(call("download_track_offline", R"({"trackId":"full"})")).starts_with("io error: "));
    EXPECT_EQ(read_file(dir / "full.mp3" / "inside"), "x");

    // A non-empty regular file is enough to count as downloaded, wherever it came from. The count
    // below grows by one only for the failed "full" download, not for t1.
    write_file(dir / "t1.mp3", "a");
    EXPECT_EQ(ok_of(call("download_track_offline", R"({"trackId":"t1"})")), "null");
    EXPECT_EQ(server.count(), std::size(cases) + 1);
}

TEST_F(Offline, StalePartialFilesAreRemovedBeforeTheFirstDownload) {
    sign_in();
    const fs::path dir = dirs.cache_dir() / "profile_audio";
    // The id of a process that has ended.
    pid_t dead = ::fork();
    // Uses _exit so that the child leaves without running the exit handlers and stream flushing it
    // inherited from the test program.
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // The child has been waited for, so its id no longer names it. The parent of this process
    // serves as a live process other than the test itself.
    const std::string gone = std::to_string(dead), live = std::to_string(::getppid());
    // Names end in a process id and a counter; the "-3.part" form has to be recognised too. The
    // last one belongs to a live process and is stale only because its time is set back three
    // hours below.
    const std::vector<std::string> stale = {"a.mp3." + gone + ".0.tmp",
                                            "b_x." + std::string(16, 'f') + ".mp3." + gone + ".12.tmp",
                                            "c.mp3." + gone + "-3.part", "d.mp3." + live + ".1.tmp"};
    // In order: a recent partial file of a live process, a finished copy, a name without the
    // partial pattern, and one whose process field is not a number.
    const std::vector<std::string> kept = {"e.mp3." + live + ".2.tmp", "f.mp3", "notes.tmp", "g.mp3.x.1.tmp"};
    for (const auto& name : stale)
        write_file(dir / name, "partial");
    for (const auto& name : kept)
        write_file(dir / name, "keep");
    // A download of a live process that has not moved for hours is stale too.
    fs::last_write_time(dir / stale.back(), fs::file_time_type::clock::now() - std::chrono::hours(3));

    server.on("GET", "/api/library/stream/t1", Reply{.body = "audio"});
    EXPECT_EQ(ok_of(call("download_track_offline", R"({"trackId":"t1"})")), "null");
    // The folder now also holds t1.mp3, so names are looked up one by one instead of comparing the
    // whole listing.
    auto left = folder_entries(dir);
    for (const auto& name : stale)
        EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << name;
    for (const auto& name : kept)
        EXPECT_EQ(std::count(left.begin(), left.end(), name), 1) << name;
}

TEST_F(Offline, FailuresLeaveNoFileBehind) {
    sign_in();
    struct Case {
        int status;
        const char* error;
    };
    const Case cases[] = {
        {402, "max_required"},
        {404, "impossibile scaricare il brano: 404 Not Found"},
        {500, "impossibile scaricare il brano: 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        // The same id is used in each round: had a failed reply been stored, the next call would
        // answer null from the folder instead of an error.
        server.on("GET", "/api/library/stream/t2", Reply{.status = c.status, .body = "x"});
        EXPECT_EQ(error_of(call("download_track_offline", R"({"trackId":"t2"})")), c.error);
    }
    // A body cut short: the server promises more bytes than it sends, then hangs up.
    {
        // Announces ten bytes and sends three before closing.
        OneShotRawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        sign_in(raw.url());
        EXPECT_TRUE(error_of(call("download_track_offline", R"({"trackId":"t2"})"))
                        .starts_with("download interrotto: "));
    }
    const fs::path dir = dirs.cache_dir() / "profile_audio";
    EXPECT_FALSE(fs::exists(dir / "t2.mp3"));
    // The folder may be missing or present. If present it must be empty, which covers temporary
    // files as well as the final name.
    if (fs::exists(dir)) {
        EXPECT_TRUE(fs::is_empty(dir));
    }

    // Relies on nothing listening on port 1 of this machine, so that connecting fails and the
    // error is a network one rather than a status.
    sign_in("http://127.0.0.1:1");
    EXPECT_TRUE(
        error_of(call("download_track_offline", R"({"trackId":"t2"})")).starts_with("errore di rete: "));
}

TEST_F(Offline, DownloadNeedsTheProfileLibraryAndAToken) {
    // The mode is refused even though a token is set; the second half turns this round, with the
    // profile selected and no token.
    write_settings("device", server.url());
    t.credentials.set_token("tok");
    EXPECT_EQ(error_of(call("download_track_offline", R"({"trackId":"x"})")),
              "il download offline serve solo in modalita' profilo");
    t.credentials.set_token(std::nullopt);
    write_settings("profile", server.url());
    EXPECT_EQ(error_of(call("download_track_offline", R"({"trackId":"x"})")),
              "non hai effettuato l'accesso al profilo");
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(Offline, ListingTakesOnlyMp3CopiesWithoutTheSuffix) {
    const fs::path dir = dirs.cache_dir() / "profile_audio";
    // This is the file name of the empty id, so it is listed as an empty string.
    write_file(dir / ".mp3", "x");
    write_file(dir / "a.mp3", "x");
    // The suffix is matched with its case, so this one is skipped, as are the empty file and the
    // folder below.
    write_file(dir / "b.MP3", "x");
    write_file(dir / "c.mp3.part", "x");
    write_file(dir / "e.mp3", "");
    fs::create_directories(dir / "d.mp3");
    auto ids = parse_json(ok_of(call("list_downloaded_track_ids")));
    ASSERT_TRUE(ids);
    // A set, because the order in which a folder is read is not fixed.
    std::set<std::string> got;
    for (const auto& v : ids->GetArray())
        got.insert(std::string(as_view(v)));
    EXPECT_EQ(got, (std::set<std::string>{"", "a"}));
}

TEST_F(Offline, ProfileLibraryComesFromTheServer) {
    sign_in();
    server.on("GET", "/api/library/tracks",
              Reply{.body = R"([{"id":"s1","title":"Zeta","artist":"A","durationSecs":10.5},
                              {"id":"s0","title":"Alfa","artist":"B","durationSecs":3}])"});
    server.on("POST", "/api/library/rescan", Reply{.status = 204});
    auto list = call("scan_library");
    ASSERT_TRUE(list) << list.error();
    EXPECT_NE(list->find("\"Zeta\""), std::string::npos);
    EXPECT_LT(list->find("Zeta"), list->find("Alfa")); // server order kept
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer tok");

    ASSERT_TRUE(call("refresh_library"));
    auto rs = server.requests();
    // One request from the scan and two from the refresh, which posts the rescan first and then
    // fetches the list.
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[1].method, "POST");
    EXPECT_EQ(rs[1].target, "/api/library/rescan");

    server.on("POST", "/api/library/rescan", Reply{.status = 402});
    EXPECT_EQ(error_of(call("refresh_library")), "max_required");
    EXPECT_EQ(server.count(), 4u); // the list is not fetched after a failed rescan

    server.on("GET", "/api/library/tracks", Reply{.status = 402});
    EXPECT_EQ(error_of(call("scan_library")), "max_required");
    // The entry has an id but none of the other members; it fails the whole list instead of being
    // left out.
    server.on("GET", "/api/library/tracks", Reply{.body = R"([{"id":"s1"}])"});
    EXPECT_TRUE(error_of(call("scan_library")).starts_with("risposta del server non valida: missing field"))
        << error_of(call("scan_library"));
    // Valid JSON of the wrong shape, an object where an array is expected, is reported as an
    // invalid reply too.
    server.on("GET", "/api/library/tracks", Reply{.body = R"({"tracks":[]})"});
    EXPECT_TRUE(error_of(call("scan_library")).starts_with("risposta del server non valida: "));
}

} // namespace
} // namespace cadenza::test
