// What the server keeps of uploads and fetches made to cost it: audio that stops
// after a few frames, a picture far larger than a cover, tags of a megabyte,
// uploads that together pass the quota, what a stopped server left behind, and
// queries longer than any song's name.

#include "base/json.hpp"
#include "library/metadata.hpp"
#include "running_server.hpp"
#include "store_fixture.hpp"
#include "support/tagged_mp3.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

namespace cadenza::test {
namespace {

namespace fs = std::filesystem;

// A photograph-sized picture of noise: large in pixels and in bytes.
void write_noise_jpeg(const fs::path& file, int width, int height) {
    // Eight bits per channel and no alpha make three bytes per pixel, which is why the loop below
    // runs to width * 3.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    ASSERT_NE(pixbuf, nullptr);
    // The fixed seed gives the same picture on every run, and noise compresses badly, which keeps
    // the JPEG large.
    std::mt19937 random(7);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    // Rows may be padded, so each one is found through the stride and not through width * 3.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x)
            pixels[y * stride + x] = static_cast<guchar>(random());
    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "jpeg", &error, "quality", "95", nullptr));
    g_object_unref(pixbuf);
}

httplib::Headers named(const std::string& token, const std::string& name) {
    auto h = bearer(token);
    h.emplace("x-filename", name);
    return h;
}

// All tests share one server. Vera's library grows from test to test, while piena, with the small
// quota, is used only by the test of simultaneous uploads.
class ServerMedia : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new TempDir();
        const auto dir = files_->path();
        // The picture must exist before make_mp3s runs, because photo.mp3 refers to it by path.
        write_noise_jpeg(dir / "photo.jpg", 2400, 1600);
        const std::string huge(1 << 20, 'x');
        std::string items = "[";
        auto item = [&](const std::string& name, const std::string& rest) {
            // The text starts as "[", so a length above 1 means that an item is already there and
            // needs a comma after it.
            if (items.size() > 1) items += ',';
            items += R"({"path":")" + (dir / name).string() + "\"," + rest + "}";
        };
        item("short.mp3", R"("seconds":0.25,"id3v2":{"title":"Breve"})");
        item("photo.mp3",
             R"("seconds":1,"id3v2":{"title":"Foto"},"pictures":[{"mime":"image/jpeg","file":")" +
                 (dir / "photo.jpg").string() + R"("}])");
        item("tags.mp3", R"("seconds":1,"id3v2":{"title":")" + huge + R"(","artist":")" + huge + R"("})");
        // Each song has its own title, so the six files differ and none can be taken for a
        // duplicate of another.
        for (int i = 0; i < 6; ++i)
            item("q" + std::to_string(i) + ".mp3",
                 R"("seconds":2.5,"id3v2":{"title":"Quota )" + std::to_string(i) + R"("})");
        make_mp3s(items + "]");
        // The archive stays empty, so an accepted fetch query in this suite has nothing to find.
        fs::create_directories(dir / "archive");
        server_ = new RunningServer({"--archive", (dir / "archive").string()});
        server_->add_user("vera", "pw-vera");
        server_->add_user("piena", "pw-piena", {"--quota-bytes", "100000"});
        vera_ = server_->login("vera", "pw-vera");
        piena_ = server_->login("piena", "pw-piena");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete files_;
    }

    // Makes a new client for each call, so the threads of the quota test don't share a connection.
    // The result is empty if the request itself fails.
    static httplib::Result upload(const std::string& token, const std::string& name,
                                  const std::string& bytes) {
        return server_->client().Post("/api/library/upload", named(token, name), bytes,
                                      "application/octet-stream");
    }

    static inline TempDir* files_ = nullptr;
    static inline RunningServer* server_ = nullptr;
    static inline std::string vera_, piena_;
};

TEST_F(ServerMedia, AnUploadMustDecodeToItsEndAndItsTagTextsAreCut) {
    const auto song = slurp(files_->path() / "short.mp3");
    std::string noise(1 << 20, '\0');
    std::mt19937 random(3);
    for (auto& c : noise)
        c = static_cast<char>(random());
    // A few frames of audio in front of a megabyte of something else.
    auto padded = upload(vera_, "padded.mp3", song + noise);
    EXPECT_EQ(padded->status, 400);
    EXPECT_EQ(text(parsed(padded), "error"), "il file non è un MP3 valido");
    // The same song without the noise is accepted, so the refusal above was due to what followed
    // the audio.
    EXPECT_EQ(upload(vera_, "breve.mp3", song)->status, 200);

    auto tagged = upload(vera_, "tags.mp3", slurp(files_->path() / "tags.mp3"));
    ASSERT_EQ(tagged->status, 200);
    const auto added = parsed(tagged);
    const auto& track = *find_member(added, "track");
    EXPECT_EQ(text(track, "title"), std::string(kMaxTagText, 'x'));
    EXPECT_EQ(text(track, "artist").size(), kMaxTagText);
    auto list = server_->client().Get("/api/library/tracks", bearer(vera_));
    // Vera has two tracks at this point. Uncut, the title and artist of one would alone take 2
    // MiB.
    EXPECT_LT(list->body.size(), 8u * 1024);
}

TEST_F(ServerMedia, ALargePictureIsScaledDownAndNamedWithTheServersOwnKey) {
    auto res = upload(vera_, "foto.mp3", slurp(files_->path() / "photo.mp3"));
    ASSERT_EQ(res->status, 200);
    const auto added = parsed(res);
    const auto cover = text(*find_member(added, "track"), "cover");
    ASSERT_NE(cover.find("/covers/"), std::string::npos) << cover;
    const auto name = cover.substr(cover.rfind('/') + 1);
    const auto photo = slurp(files_->path() / "photo.jpg");
    // Guards the test's own input: a small photo could meet the size limit below without being
    // scaled.
    ASSERT_GT(photo.size(), std::size_t(1) << 20);
    // The name is not what anyone holding the picture could work out.
    EXPECT_NE(name,
              cover_file_name({reinterpret_cast<const unsigned char*>(photo.data()), photo.size()}, false));
    struct stat key {};
    ASSERT_EQ(stat((server_->data() / "cover.key").c_str(), &key), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    auto served = server_->client().Get("/covers/" + name);
    ASSERT_EQ(served->status, 200);
    EXPECT_LE(served->body.size(), std::size_t(512) << 10);
    // The served bytes are decoded again to measure the real picture. Closing the loader completes
    // the decoding, so it comes before the size is read.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(served->body.data()),
                                        served->body.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
    // The longer side becomes 1000, and 1600 * 1000 / 2400 is 666.7, so the height may round
    // either way.
    EXPECT_EQ(gdk_pixbuf_get_width(picture), 1000);
    EXPECT_NEAR(gdk_pixbuf_get_height(picture), 667, 1);
    // The loader owns the pixbuf it handed out, so only the loader is released.
    g_object_unref(loader);
}

TEST_F(ServerMedia, UploadsFinishingTogetherStayWithinTheQuota) {
    // Six songs of about 40 kB at once against a quota of 100 kB: two fit.
    std::vector<std::thread> senders;
    std::atomic<int> accepted{0}, refused{0};
    for (int i = 0; i < 6; ++i) {
        // The index is captured by value because the loop changes it while the threads are
        // running.
        senders.emplace_back([&, i] {
            const auto name = "q" + std::to_string(i) + ".mp3";
            auto res = upload(piena_, name, slurp(files_->path() / name));
            if (res && res->status == 200) ++accepted;
            // A request that fails or gets another status is counted in neither total, so the sum
            // of 6 below would expose it.
            if (res && res->status == 403) ++refused;
        });
    }
    // The totals and the usage are final only once every sender has finished.
    for (auto& t : senders)
        t.join();
    auto usage = parsed(server_->client().Get("/api/library/usage", bearer(piena_)));
    // Two songs take about 80 kB and a third would make 120 kB. If each upload were checked only
    // against what was stored when it began, all six could pass.
    EXPECT_LE(find_member(usage, "usedBytes")->GetInt64(), 100000);
    EXPECT_EQ(accepted + refused, 6);
    EXPECT_GE(accepted, 1);
    EXPECT_LE(accepted, 2);
}

TEST_F(ServerMedia, WhatAStoppedServerLeftIsRemovedAtStartAndNeverCounted) {
    const auto folder = server_->data() / "music" / "vera";
    auto used = [&] {
        // The parsed document is a temporary that lives until the end of this statement, so the
        // number is read out before it goes.
        return find_member(parsed(server_->client().Get("/api/library/usage", bearer(vera_))), "usedBytes")
            ->GetInt64();
    };
    const auto before = used();
    const std::string megabyte(1 << 20, 'p');
    // One leftover lies among vera's songs and the other in the shared tmp folder. Neither may
    // count as used space even before the restart.
    std::ofstream(folder / ".upload-0123456789abcdef.part", std::ios::binary) << megabyte;
    std::ofstream(server_->data() / "tmp" / "upload-0123456789abcdef.part", std::ios::binary) << megabyte;
    EXPECT_EQ(used(), before);
    server_->restart();
    EXPECT_FALSE(fs::exists(folder / ".upload-0123456789abcdef.part"));
    EXPECT_TRUE(fs::is_empty(server_->data() / "tmp"));
    // The token from before the restart is used again, so the session must survive it along with
    // the songs.
    EXPECT_EQ(used(), before);
}

TEST_F(ServerMedia, AFetchQueryLongerThanASongsNameIsRefused) {
    auto ask = [](const std::string& query) {
        JsonOut body;
        body.begin_object().member("query", query).end_object();
        return server_->client().Post("/api/library/fetch", bearer(vera_), body.take(), "application/json");
    };
    // Words 0 to 15 go into the first string and word 16 into the second, which then gets the
    // first sixteen put in front.
    std::string sixteen, seventeen;
    for (int i = 0; i < 17; ++i)
        (i < 16 ? sixteen : seventeen) += "parola" + std::to_string(i) + " ";
    seventeen = sixteen + seventeen;
    // Seventeen words make only 143 characters, so their refusal is about the number of words,
    // while 257 letters form a single word that is too long. The last query makes a body of
    // 1,048,524 bytes, just under 1 MiB, so it is refused as a query with 400 and not as a body
    // with 413.
    const struct {
        std::string query;
        int status;
    } cases[] = {{sixteen, 200},
                 {seventeen, 400},
                 {std::string(257, 'a'), 400},
                 {std::string((1 << 20) - 64, 'a'), 400}};
    for (const auto& c : cases) {
        auto res = ask(c.query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.query.size();
        EXPECT_NE(text(parsed(res), "messaggio"), "<none>");
    }
}

} // namespace
} // namespace cadenza::test
