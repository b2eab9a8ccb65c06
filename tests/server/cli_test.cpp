// The server's command line and its pure helpers: usage errors, accounts and the
// release record, byte ranges and upload names.

#include "running_server.hpp"
#include "server/http/front.hpp"
#include "server/music.hpp"

#include <gtest/gtest.h>

namespace cadenza::test {
namespace {

TEST(ServerCli, UsageErrorsExitWithTwoAndOneLine) {
    TempDir dir;
    const auto data = (dir / "d").string();
    // In order: no command, an unknown option, a certificate without its key, no listen address, a
    // day that February does not have, a date in the wrong format, no account name, and a release
    // with only a version. Each must be refused with 2, the code for wrong usage.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"serve", "--data", data, "--listen", "127.0.0.1:0", "--bogus"},
        {"serve", "--data", data, "--listen", "127.0.0.1:0", "--tls-cert", "c.pem"},
        {"serve", "--data", data},
        {"user", "set", "--data", data, "--name", "a", "--grace-until", "2026-02-30"},
        {"user", "set", "--data", data, "--name", "a", "--grace-until", "15/12/2026"},
        {"user", "add", "--data", data},
        {"release", "set", "--data", data, "--version", "1.0"},
    };
    for (const auto& args : cases) {
        std::string err;
        EXPECT_EQ(run_server_cli(args, "", &err), 2) << testing::PrintToString(args);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(err.rfind("cadenza-server: ", 0), 0u) << err;
    }
}

TEST(ServerCli, AccountsAndReleaseRecord) {
    RunningServer server;
    const auto data = server.data().string();
    server.add_user("anna", "prima password");
    std::string err, out;
    // A well-formed command that is refused exits with 1, not 2. Here the name is already taken;
    // in the next call it would lead out of its folder, and no such entry may appear.
    EXPECT_EQ(run_server_cli({"user", "add", "--data", data, "--name", "anna"}, "altra\n", &err), 1);
    EXPECT_NE(err.find("esiste già"), std::string::npos);
    EXPECT_EQ(run_server_cli({"user", "add", "--data", data, "--name", "../fuori"}, "x\n", &err), 1);
    EXPECT_FALSE(std::filesystem::exists(server.data() / "fuori"));
    // The account is changed while the server is running. The sign-in checked below still
    // succeeds, so these limits do not stop a user from logging in.
    EXPECT_EQ(run_server_cli({"user", "set", "--data", data, "--name", "anna", "--no-library-access",
                              "--read-only", "--grace-until", "2027-01-31", "--quota-bytes", "1000"}),
              0);
    EXPECT_EQ(run_server_cli({"user", "list", "--data", data}, "", nullptr, &out), 0);
    EXPECT_NE(out.find("anna"), std::string::npos);
    EXPECT_NE(out.find("2027-01-31"), std::string::npos);

    // The password works; the stored form is not the password.
    EXPECT_FALSE(server.login("anna", "prima password").empty());
    // The beginning of the real password is not enough; a failed login gives an empty result.
    EXPECT_TRUE(server.login("anna", "prima").empty());

    auto c = server.client();
    // Until a release is recorded the address answers 404. The record set next is served by the
    // same running server, without a restart.
    EXPECT_EQ(c.Get("/api/releases/cadenza/latest")->status, 404);
    ASSERT_EQ(run_server_cli({"release", "set", "--data", data, "--version", "3.6.0", "--url",
                              "https://x.example/d", "--notes", "Novità"}),
              0);
    auto res = c.Get("/api/releases/cadenza/latest");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"version":"3.6.0","url":"https://x.example/d","notes":"Novità"})");
}

TEST(ServerHelpers, ByteRanges) {
    using server::parse_range;
    struct Case {
        const char* header;
        uint64_t total;
        std::optional<server::ByteRange> want;
    };
    // The end of a range is inclusive, so 0-9 is 10 bytes. An end past the file is cut: 90-1000 of
    // 100 leaves 10. A suffix counts from the end, so -30 starts at 70, and -300 covers the whole
    // file. A start at 100 is well formed but cannot be met, which is flagged; several ranges,
    // reversed bounds, other units and non-numbers give no value at all.
    const Case cases[] = {
        {"bytes=0-9", 100, server::ByteRange{0, 10, false}},
        {"bytes=90-", 100, server::ByteRange{90, 10, false}},
        {"bytes=90-1000", 100, server::ByteRange{90, 10, false}},
        {"bytes=-30", 100, server::ByteRange{70, 30, false}},
        {"bytes=-300", 100, server::ByteRange{0, 100, false}},
        {"bytes=100-", 100, server::ByteRange{0, 0, true}},
        {"bytes=0-1,5-6", 100, std::nullopt},
        {"bytes=9-2", 100, std::nullopt},
        {"items=0-1", 100, std::nullopt},
        {"bytes=x-1", 100, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_range(c.header, c.total);
        // Stops the test on a mismatch, since the comparisons below read both values and one of
        // them would be empty.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
        if (got) {
            EXPECT_EQ(got->offset, c.want->offset) << c.header;
            EXPECT_EQ(got->length, c.want->length) << c.header;
            EXPECT_EQ(got->unsatisfiable, c.want->unsatisfiable) << c.header;
        }
    }
}

TEST(ServerHelpers, UploadNamesAreCleanedOrRefused) {
    using server::clean_upload_name;
    // Percent escapes are decoded first. A name without an extension gets .mp3, an existing one
    // keeps its case, and an empty name becomes upload.mp3.
    EXPECT_EQ(clean_upload_name("Canzone%20d%27estate.mp3").value(), "Canzone d'estate.mp3");
    EXPECT_EQ(clean_upload_name("Citt%C3%A0.MP3").value(), "Città.MP3");
    EXPECT_EQ(clean_upload_name("senza-estensione").value(), "senza-estensione.mp3");
    EXPECT_EQ(clean_upload_name("").value(), "upload.mp3");
    // The checks have to look at the decoded name: %2E%2E only then turns into "..", and %2F into
    // a slash. Separators, control characters, names starting with a dot, broken escapes and bytes
    // that are not UTF-8 are refused, not repaired.
    for (const char* hostile : {"..%2F..%2Fx.mp3", "a%2Fb.mp3", "a%5Cb.mp3", "%00.mp3", "a%0Ab.mp3", "..",
                                ".", ".nascosto.mp3", "%2E%2E", "%zz.mp3", "a%", "%FF%FE.mp3"}) {
        EXPECT_FALSE(clean_upload_name(hostile).has_value()) << hostile;
    }
}

} // namespace
} // namespace cadenza::test

namespace cadenza::test {
namespace {

TEST(ServerCli, ServesHttpsWithACertificateAndKey) {
    TempDir keys;
    const auto cert = (keys / "cert.pem").string();
    const auto key = (keys / "key.pem").string();
    // Needs the openssl tool on the machine. The key is left without a passphrase, so the server
    // can load it unattended.
    const auto command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    RunningServer server({"--tls-cert", cert, "--tls-key", key});
    ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u) << server.url();
    httplib::SSLClient tls("127.0.0.1", server.port());
    // The certificate is self-signed, so it serves as its own authority. With verification on, the
    // request succeeds only if the server presents this very certificate.
    tls.set_ca_cert_path(cert);
    tls.enable_server_certificate_verification(true);
    auto res = tls.Post("/api/app-auth/start", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The address handed out for sign-in must carry the https scheme too, or the user would be
    // sent to a port that does not answer plain HTTP.
    EXPECT_NE(res->body.find("\"verifyUrl\":\"https://127.0.0.1:"), std::string::npos);
    // Plain HTTP on the TLS port gets nothing.
    EXPECT_FALSE(server.client().Get("/api/me/plan"));
}

} // namespace
} // namespace cadenza::test
