#include "support/server_fixture.hpp"

#include "profile/offline.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace cadenza::test {
namespace {

using Offline = NetFixture;
namespace fs = std::filesystem;

// Accepts one connection, writes a fixed reply and closes it.
class OneShotRawServer {
  public:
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
        thread_ = std::thread([this, reply = std::move(reply)] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~OneShotRawServer() {
        ::shutdown(fd_, SHUT_RDWR);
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
    EXPECT_EQ(sanitize_id("caff\xC3\xA8 \xF0\x9F\x8E\xB5"), "caff___");
    EXPECT_EQ(sanitize_id("../x"), "___x");
    EXPECT_EQ(sanitize_id(""), "");
}

TEST_F(Offline, DownloadStoresTheBodyUnderTheSanitizedName) {
    sign_in();
    const std::string audio = std::string("ID3", 3) + std::string(1, '\0') + "\xFF\xFB" + " binary";
    server.on("GET", "/api/library/stream/a.b/c d", Reply{.body = audio, .content_type = "audio/mpeg"});
    EXPECT_EQ(ok_of(call("list_downloaded_track_ids")), "[]");
    EXPECT_EQ(ok_of(call("download_track_offline", R"({"trackId":"a.b/c d"})")), "null");
    auto r = server.requests().at(0);
    EXPECT_EQ(r.target, "/api/library/stream/a.b/c%20d");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    const fs::path file = dirs.cache_dir() / "profile_audio" / "a_b_c_d.mp3";
    EXPECT_EQ(read_file(file), audio);
    EXPECT_EQ(ok_of(call("list_downloaded_track_ids")), R"(["a_b_c_d"])");
    // A second request is answered from the folder.
    EXPECT_EQ(ok_of(call("download_track_offline", R"({"trackId":"a.b/c d"})")), "null");
    EXPECT_EQ(server.count(), 1u);
}

TEST_F(Offline, AnyExistingFileCountsAsCached) {
    sign_in();
    write_file(dirs.cache_dir() / "profile_audio" / "t1.mp3", "");
    EXPECT_EQ(ok_of(call("download_track_offline", R"({"trackId":"t1"})")), "null");
    EXPECT_EQ(server.count(), 0u);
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
        server.on("GET", "/api/library/stream/t2", Reply{.status = c.status, .body = "x"});
        EXPECT_EQ(error_of(call("download_track_offline", R"({"trackId":"t2"})")), c.error);
    }
    // A body cut short: the server promises more bytes than it sends, then hangs up.
    {
        OneShotRawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        sign_in(raw.url());
        EXPECT_TRUE(error_of(call("download_track_offline", R"({"trackId":"t2"})"))
                        .starts_with("download interrotto: "));
    }
    const fs::path dir = dirs.cache_dir() / "profile_audio";
    EXPECT_FALSE(fs::exists(dir / "t2.mp3"));
    if (fs::exists(dir)) {
        EXPECT_TRUE(fs::is_empty(dir));
    }

    sign_in("http://127.0.0.1:1");
    EXPECT_TRUE(
        error_of(call("download_track_offline", R"({"trackId":"t2"})")).starts_with("errore di rete: "));
}

TEST_F(Offline, DownloadNeedsTheProfileLibraryAndAToken) {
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

TEST_F(Offline, ListingTakesOnlyMp3NamesWithoutTheSuffix) {
    const fs::path dir = dirs.cache_dir() / "profile_audio";
    write_file(dir / ".mp3", "");
    write_file(dir / "b.MP3", "");
    write_file(dir / "c.mp3.part", "");
    fs::create_directories(dir / "d.mp3");
    auto ids = parse_json(ok_of(call("list_downloaded_track_ids")));
    ASSERT_TRUE(ids);
    std::set<std::string> got;
    for (const auto& v : ids->GetArray())
        got.insert(std::string(as_view(v)));
    EXPECT_EQ(got, (std::set<std::string>{"", "d"}));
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
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[1].method, "POST");
    EXPECT_EQ(rs[1].target, "/api/library/rescan");

    server.on("POST", "/api/library/rescan", Reply{.status = 402});
    EXPECT_EQ(error_of(call("refresh_library")), "max_required");
    EXPECT_EQ(server.count(), 4u); // the list is not fetched after a failed rescan

    server.on("GET", "/api/library/tracks", Reply{.status = 402});
    EXPECT_EQ(error_of(call("scan_library")), "max_required");
    server.on("GET", "/api/library/tracks", Reply{.body = R"([{"id":"s1"}])"});
    EXPECT_TRUE(error_of(call("scan_library")).starts_with("risposta del server non valida: missing field"))
        << error_of(call("scan_library"));
    server.on("GET", "/api/library/tracks", Reply{.body = R"({"tracks":[]})"});
    EXPECT_TRUE(error_of(call("scan_library")).starts_with("risposta del server non valida: "));
}

} // namespace
} // namespace cadenza::test
