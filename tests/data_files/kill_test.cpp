// The real program killed with SIGKILL at varied moments while it saves each kind
// of data file: afterwards the file is always a whole old or new version, never a
// torn one.

#include "support/headless.hpp"
#include "support/http_server.hpp"
#include "support/tagged_mp3.hpp"
#include "support/temp.hpp"

#include "base/json.hpp"
#include "library/cache.hpp"
#include "lyrics/cache.hpp"
#include "playlists/model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

namespace cadenza::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Each iteration starts and kills a program once, and this count also bounds the pauses worked out
// in run().
constexpr int kIterations = 50;

// `cadenza --headless` that can be killed at any moment, counting its replies.
class Program {
  public:
    explicit Program(const std::map<std::string, std::string>& env) : app_(env) {}

    // Ids count up from 1 for each program, and the call returns without waiting for a reply.
    void send(const std::string& cmd, const std::string& args) {
        app_.send_line("{\"id\":" + std::to_string(++sent_) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args +
                       "}");
    }
    // Waits until `n` replies (lines with an id) have come, or the time is up.
    void wait_replies(int n, milliseconds timeout) {
        // One deadline covers the whole wait, so lines that are not replies cannot extend it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (replies_ < n) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            auto line = app_.read_line(left);
            // Returning early is no failure: callers learn of missing replies only from the state
            // of the files.
            if (!line) return;
            if (line->starts_with("{\"id\":")) ++replies_;
        }
    }
    void kill() { app_.kill(); }

  private:
    Headless app_;
    // The reply count is never reset, so the `n` of wait_replies is a total since the program
    // started.
    int sent_ = 0, replies_ = 0;
};

// The folders and the server outlive every program of a test, so each iteration starts from the
// files the previous kill left.
struct KillLoop : ::testing::Test {
    TempAppDirs dirs;
    TestServer server;

    std::map<std::string, std::string> env() const {
        // SDL's disk driver sends the sound to /dev/null, so no audio device is needed, and lyrics
        // are asked of the local server.
        return {{"XDG_DATA_HOME", (dirs.root.path() / "data").string()},
                {"XDG_CACHE_HOME", (dirs.root.path() / "cache").string()},
                {"CADENZA_LRCLIB_URL", server.url()},
                {"SDL_AUDIODRIVER", "disk"},
                {"SDL_DISKAUDIOFILE", "/dev/null"},
                {"SDL_DISKAUDIODELAY", "4"}};
    }

    // Starts the program, lets `trigger` send `replies` requests that save, kills it
    // after a varied number of replies and a varied pause, then checks the files.
    void run(int replies, const std::function<void(Program&, int)>& trigger,
             const std::function<void(int)>& check) {
        for (int i = 0; i < kIterations; ++i) {
            {
                Program p(env());
                trigger(p, i);
                // With three requests the wait cycles through 0, 1, 2 and 3 replies, so some kills
                // come before the first answer and some after the last.
                p.wait_replies(i % (replies + 1), std::chrono::seconds(30));
                // Spreads the pauses below 15 ms: iteration 1 sleeps 7919 µs, iteration 2 sleeps
                // 15838 - 15000 = 838 µs.
                std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 15000));
                p.kill();
            }
            // Runs after the program's scope has closed, so nothing writes to the files while they
            // are read.
            check(i);
            // An ASSERT inside the check leaves only that lambda, so the loop has to stop itself.
            if (HasFailure()) return;
        }
    }

    fs::path data(const std::string& name) const { return dirs.data_dir() / name; }
};

// Filler that makes a save larger, giving a kill more time to land inside it. `n` must not be
// negative, as the cast would turn it into a huge size.
std::string pad(int n) {
    return std::string(static_cast<size_t>(n), 'p');
}

TEST_F(KillLoop, Settings) {
    write_file(data("settings.json"), R"({"music_folder":"/musica","server_url":"https://old.example"})");
    run(
        3,
        [](Program& p, int i) {
            for (int j = 0; j < 3; ++j)
                p.send("set_server_url", R"({"url":"https://v)" + std::to_string(i) + "-" +
                                             std::to_string(j) + ".example/" + pad(4000) + "\"}");
        },
        [&](int i) {
            auto doc = parse_json(read_file(data("settings.json")));
            ASSERT_TRUE(doc && doc->IsObject()) << "iteration " << i;
            const JsonValue* url = find_member(*doc, "server_url");
            ASSERT_TRUE(url && url->IsString()) << "iteration " << i;
            EXPECT_TRUE(as_view(*url).starts_with("https://")) << "iteration " << i;
            // The other fields were never lost with a torn or default file.
            EXPECT_EQ(as_view(*find_member(*doc, "music_folder")), "/musica") << "iteration " << i;
        });
}

TEST_F(KillLoop, Playlists) {
    write_file(data("playlists.json"), R"({"playlists":[]})");
    // The number of playlists after the previous kill, which is the least the next check accepts.
    size_t before = 0;
    run(
        3,
        [](Program& p, int) {
            for (int j = 0; j < 3; ++j)
                p.send("create_playlist", R"({"title":"t","description":")" + pad(3000) + "\"}");
        },
        [&](int i) {
            auto doc = parse_json(read_file(data("playlists.json")));
            ASSERT_TRUE(doc && doc->IsObject()) << "iteration " << i;
            const JsonValue* playlists = find_member(*doc, "playlists");
            ASSERT_TRUE(playlists) << "iteration " << i;
            auto list = playlists_from_json(*playlists);
            ASSERT_TRUE(list) << "iteration " << i;
            // Old or new: a save never takes away what the file held.
            EXPECT_GE(list->size(), before) << "iteration " << i;
            // Raises the floor, so a playlist seen once must be there in every later iteration.
            before = list->size();
        });
    // Without this the test would pass even if no save ever reached the file.
    EXPECT_GT(before, 0u);
}

TEST_F(KillLoop, LyricsCache) {
    LyricsCache seed;
    // The 150 entries hold 900,000 characters of text, so each save has a large file to write.
    for (int k = 0; k < 150; ++k)
        seed.put("seed" + std::to_string(k), Lyrics{pad(6000), std::nullopt, true});
    ASSERT_TRUE(save_lyrics_cache(seed, data("lyrics_cache.json")));
    server.on("GET", "/api/get",
              Reply{.body = R"({"plainLyrics":")" + pad(6000) + R"(","syncedLyrics":"[00:01]x"})"});
    size_t before = seed.size();
    run(
        3,
        [](Program& p, int i) {
            // Ids such as t4-2 are new in every iteration, so no request can be answered from an
            // entry saved earlier.
            for (int j = 0; j < 3; ++j)
                p.send("get_lyrics", R"({"trackId":"t)" + std::to_string(i) + "-" + std::to_string(j) +
                                         R"(","title":"T","artist":"A","durationSecs":100})");
        },
        [&](int i) {
            auto doc = parse_json(read_file(data("lyrics_cache.json")));
            ASSERT_TRUE(doc && doc->IsObject()) << "iteration " << i;
            auto cache = load_lyrics_cache(data("lyrics_cache.json"));
            EXPECT_GE(cache.size(), before) << "iteration " << i;
            before = cache.size();
        });
    // At least one fetched entry must have joined the seeded ones, or the kills never met a
    // completed save.
    EXPECT_GT(before, seed.size());
}

// One scan writes both the covers of new or changed files and the scan cache.
TEST_F(KillLoop, ScanCacheAndCovers) {
    const fs::path music = dirs.root.path() / "musica";
    constexpr int kFiles = 12;
    std::string items = "[";
    // Each picture gets its own seed, k + 1, so that the covers differ in content.
    for (int k = 0; k < kFiles; ++k)
        items +=
            std::string(k ? "," : "") + R"({"path":")" +
            (music / ("f" + std::to_string(k) + ".mp3")).string() +
            R"(","seconds":1,"id3v2":{"title":"t"},"pictures":[{"mime":"image/jpeg","size":60000,"seed":)" +
            std::to_string(k + 1) + "}]}";
    make_mp3s(items + "]");
    write_file(data("settings.json"), R"({"music_folder":")" + music.string() + "\"}");
    {
        // An undisturbed scan gives the reference covers and a first complete cache for the kills
        // to threaten.
        Program first(env());
        first.send("scan_library", "{}");
        first.wait_replies(1, std::chrono::seconds(60));
    }
    ASSERT_TRUE(fs::exists(data("scan_cache.json")));
    // Covers are compared by content rather than by name; being a set, it reaches twelve only if
    // no two are alike.
    std::set<std::string> pictures;
    for (const auto& e : fs::directory_iterator(data("covers")))
        pictures.insert(read_file(e.path()));
    ASSERT_EQ(pictures.size(), static_cast<size_t>(kFiles));

    int rewritten = 0;
    run(
        1,
        [&](Program& p, int i) {
            // Every file changed and every cover gone: the scan writes them all again.
            fs::remove_all(data("covers"));
            // The age grows by an hour with each iteration, so every file's time differs from the
            // one last scanned.
            for (int k = 0; k < kFiles; ++k)
                fs::last_write_time(music / ("f" + std::to_string(k) + ".mp3"),
                                    fs::file_time_type::clock::now() - std::chrono::hours(1 + i));
            p.send("scan_library", "{}");
        },
        [&](int i) {
            auto cache = parse_scan_cache(read_file(data("scan_cache.json")));
            ASSERT_TRUE(cache) << "iteration " << i << ": " << cache.error().display();
            // The old and the new cache both list all twelve files, so any other count means a
            // damaged one.
            EXPECT_EQ(cache->entries.size(), static_cast<size_t>(kFiles)) << "iteration " << i;
            std::error_code ec;
            // A kill may come before the scan recreates the folder; the error code then ends the
            // loop at once instead of throwing.
            for (fs::directory_iterator it(data("covers"), ec), end; !ec && it != end; it.increment(ec)) {
                // A kill can leave an unfinished temporary file behind, which is allowed here;
                // only covers under their final names must be whole.
                if (it->path().extension() == ".tmp") continue;
                EXPECT_TRUE(pictures.contains(read_file(it->path())))
                    << "iteration " << i << ": " << it->path();
                ++rewritten;
            }
        });
    // Shows that some covers were really written and compared, since an empty folder passes every
    // iteration.
    EXPECT_GT(rewritten, 0);
}

TEST_F(KillLoop, OfflineCopies) {
    write_file(data("settings.json"),
               R"({"active_source":"profile","server_url":")" + server.url() + R"(","auth_token":"tok"})");
    // Each track is 1 MiB of a single letter, 'a' for t0 up to 'h' for t7, so a short or mixed
    // copy cannot match.
    auto body = [](int k) { return std::string(1 << 20, static_cast<char>('a' + k)); };
    for (int k = 0; k < 8; ++k)
        server.on("GET", "/api/library/stream/t" + std::to_string(k), Reply{.body = body(k)});
    const fs::path dir = dirs.cache_dir() / "profile_audio";
    run(
        3,
        [](Program& p, int i) {
            // Consecutive iterations overlap: iteration 6 asks for t6, t7 and t0.
            for (int j = 0; j < 3; ++j)
                p.send("download_track_offline", R"({"trackId":"t)" + std::to_string((i + j) % 8) + "\"}");
        },
        [&](int i) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (!name.ends_with(".mp3")) continue;
                // The digit after the 't' selects the expected body, so "t3.mp3" must hold only
                // 'd'. This needs ids of a single digit.
                EXPECT_EQ(read_file(it->path()), body(name[1] - '0')) << "iteration " << i << ": " << name;
                // A torn copy would be played as it is; remove the whole ones now and
                // then so that later iterations download again.
                if (i % 3 == 0) fs::remove(it->path());
            }
        });
    // The next run removes what the killed downloads left behind.
    Program last(env());
    last.send("download_track_offline", R"({"trackId":"t0"})");
    // The folder is listed only after this reply, once the program has had the chance to clear the
    // leftovers.
    last.wait_replies(1, std::chrono::seconds(30));
    for (const auto& name : folder_entries(dir))
        EXPECT_TRUE(name.ends_with(".mp3")) << name;
}

} // namespace
} // namespace cadenza::test
