// Every data file the program writes, saved from many threads at once and with links
// planted where a writer might follow them: saves never fail, a reader never sees a
// torn file, and no write lands in a file the link points at.

#include "support/http_server.hpp"
#include "support/memory_store.hpp"
#include "support/temp.hpp"

#include "base/files.hpp"
#include "library/cache.hpp"
#include "lyrics/cache.hpp"
#include "playlists/store.hpp"
#include "profile/offline.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace cadenza::test {
namespace {

namespace fs = std::filesystem;

// Filler that makes each version large enough for a torn write to show.
std::string filler(int version) {
    return std::string(48 * 1024, static_cast<char>('a' + version % 26));
}

// One kind of data file: how the program saves version `k` of it.
struct Kind {
    std::string name;
    fs::path file; // relative to the test's folder
    std::function<Status(const fs::path&, int)> save;
};

struct DataFiles : ::testing::Test {
    TempDir dir;
    TestServer server;
    MemoryCredentialStore store;

    DataFiles() { server.on("GET", "/api/library/stream/t1", Reply{.body = filler(7)}); }

    std::vector<Kind> kinds() {
        return {
            {"settings", "settings.json",
             [this](const fs::path& p, int k) {
                 Settings s;
                 s.server_url = "https://v" + std::to_string(k) + ".example/" + filler(k);
                 return save_settings(s, p, store);
             }},
            {"playlists", "playlists.json",
             [](const fs::path& p, int k) {
                 return save_playlists(p, {Playlist{"pl_" + std::to_string(k), "v", filler(k), {"a.mp3"}}});
             }},
            {"lyrics cache", "lyrics_cache.json",
             [](const fs::path& p, int k) {
                 LyricsCache c;
                 c.put("t" + std::to_string(k), Lyrics{filler(k), std::nullopt, true});
                 return save_lyrics_cache(c, p);
             }},
            {"scan cache", "scan_cache.json",
             [](const fs::path& p, int k) {
                 ScanCache c;
                 c.entries["a.mp3"] =
                     CacheEntry{static_cast<uint64_t>(k), 1, TrackDto{.id = "a.mp3", .title = filler(k)}};
                 return save_scan_cache(p, c);
             }},
            // Covers go through the same writer without a flush.
            {"cover", "covers/0123abcd.jpg",
             [](const fs::path& p, int k) {
                 return write_file_atomic(p, filler(k) + std::to_string(k), Flush::No);
             }},
            // An offline copy is downloaded again whenever it is not a regular file.
            {"offline copy", "profile_audio/t1.mp3",
             [this](const fs::path& p, int) {
                 std::error_code ec;
                 if (fs::is_regular_file(fs::symlink_status(p, ec))) fs::remove(p, ec);
                 return ensure_track_cached(Profile{server.url(), "tok"}, "t1", p);
             }},
        };
    }

    // The exact text of every version of a kind, saved one at a time elsewhere.
    std::map<std::string, int> versions(const Kind& kind, int count) {
        TempDir scratch;
        std::map<std::string, int> texts;
        for (int k = 0; k < count; ++k) {
            const fs::path p = scratch / kind.file.string();
            EXPECT_TRUE(kind.save(p, k)) << kind.name;
            texts.emplace(read_file(p), k);
            fs::remove(p);
        }
        return texts;
    }
};

TEST_F(DataFiles, ParallelSavesNeverFailOrTearTheFile) {
    constexpr int kThreads = 6, kSaves = 12;
    for (const auto& kind : kinds()) {
        const auto texts = versions(kind, kThreads * kSaves);
        const fs::path path = dir / kind.file.string();
        std::atomic<int> failures{0}, torn{0}, reads{0};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done) {
                std::error_code ec;
                if (!fs::exists(path, ec)) continue;
                auto text = read_text_file(path);
                if (!text) continue; // replaced between the check and the open
                ++reads;
                if (!texts.contains(*text)) ++torn;
            }
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < kThreads; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < kSaves; ++i)
                    if (auto st = kind.save(path, w * kSaves + i); !st) ++failures;
            });
        for (auto& t : writers)
            t.join();
        done = true;
        reader.join();
        EXPECT_EQ(failures, 0) << kind.name;
        EXPECT_EQ(torn, 0) << kind.name << " (" << reads << " reads)";
        EXPECT_TRUE(texts.contains(read_file(path))) << kind.name;
        // Nothing but the file itself is left in its folder.
        EXPECT_EQ(folder_entries(path.parent_path()).size(), 1u) << kind.name;
        fs::remove(path);
    }
}

TEST_F(DataFiles, PlantedLinksNeverRedirectAWrite) {
    const fs::path precious = dir / "elsewhere" / "diary.txt";
    write_file(precious, "the user's own words");
    for (const auto& kind : kinds()) {
        const auto texts = versions(kind, 3);
        // Version k, or the one text of a kind whose every save writes the same.
        auto is_version = [&](const std::string& text, int k) {
            auto it = texts.find(text);
            return it != texts.end() && (it->second == k || texts.size() == 1);
        };
        const fs::path path = dir / "data" / kind.file.string();
        fs::create_directories(path.parent_path());

        // A link in the data file's place is replaced, not written through.
        fs::create_symlink(precious, path);
        ASSERT_TRUE(kind.save(path, 1)) << kind.name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << kind.name;
        EXPECT_TRUE(is_version(read_file(path), 1)) << kind.name;

        // Links at the temporary names the next saves of this process would take,
        // and at the names of other processes' saves, are never followed.
        const std::string next = unique_temp_path(path).filename().string(); // <file>.<pid>.<n>.tmp
        const auto counter_at = next.rfind('.', next.size() - 5) + 1;
        const long counter = std::stol(next.substr(counter_at));
        const std::string stem = next.substr(0, counter_at);
        std::vector<fs::path> planted;
        for (long n = counter; n < counter + 64; ++n)
            planted.push_back(path.parent_path() / (stem + std::to_string(n) + ".tmp"));
        planted.push_back(path.parent_path() / (path.filename().string() + ".tmp"));
        planted.push_back(path.parent_path() / (path.filename().string() + ".1.0.tmp"));
        for (const auto& p : planted)
            fs::create_symlink(precious, p);
        EXPECT_TRUE(kind.save(path, 2)) << kind.name;
        EXPECT_TRUE(is_version(read_file(path), 2)) << kind.name;
        for (const auto& p : planted) {
            EXPECT_TRUE(fs::is_symlink(p)) << p;
            fs::remove(p);
        }
        EXPECT_EQ(read_file(precious), "the user's own words") << kind.name;
    }
}

} // namespace
} // namespace cadenza::test
