#include "library/cache.hpp"
#include "library/scan.hpp"

#include "support/tagged_audio.hpp"
#include "support/tagged_mp3.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sys/time.h>
#include <unistd.h>

namespace cadenza {
namespace {

namespace fs = std::filesystem;

class Scan : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path music = dir / "music";
    fs::path cache = dir / "data" / "scan_cache.json";
    fs::path covers = dir / "data" / "covers";
    PoolsPtr pools = make_pools();
    ScanStats stats;

    // Tagged files with the given titles, at paths below the music folder.
    void add(const std::vector<std::pair<std::string, std::string>>& rel_and_title) {
        std::string items = "[";
        for (const auto& [rel, title] : rel_and_title) {
            if (items.size() > 1) items += ",";
            items += R"({"path":")" + (music / rel).string() + R"(","id3v2":{"title":")" + title + "\"}}";
        }
        test::make_mp3s(items + "]");
    }
    std::vector<TrackDto> run() { return scan(*pools, music, cache, covers, &stats); }
    static std::vector<std::string> ids(const std::vector<TrackDto>& tracks) {
        std::vector<std::string> out;
        for (const auto& t : tracks)
            out.push_back(t.id);
        return out;
    }
};

void set_mtime(const fs::path& p, time_t secs) {
    timeval times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

TEST_F(Scan, EmptyFolderSavesAnEmptyCache) {
    fs::create_directories(music);
    EXPECT_TRUE(run().empty());
    EXPECT_TRUE(stats.cache_written);
    EXPECT_EQ(test::read_file(cache), "{\n  \"entries\": {}\n}");
}

TEST_F(Scan, KeepsAudioFilesWithoutFollowingLinks) {
    add({{"a.MP3", "A"}, {"sub/deeper/b.mp3", "B"}, {".hidden/c.Mp3", "C"}});
    test::write_file(music / "d.flac", "x");
    test::write_file(music / ".mp3", "x");
    test::write_file(music / "e.mp33", "x");
    fs::create_directories(music / "folder.mp3");
    fs::create_symlink(music / "a.MP3", music / "link.mp3");
    fs::create_directory_symlink(music, music / "sub" / "loop");
    fs::create_directory_symlink(dir / "elsewhere", music / "dangling");
    // A name that is not UTF-8 gets an escaped id; the file is still read.
    fs::copy_file(music / "a.MP3", music / "sub" / "caf\xe9.mp3");

    auto tracks = run();
    auto list = ids(tracks);
    std::set<std::string> got(list.begin(), list.end());
    std::set<std::string> want = {"a.MP3", "sub/deeper/b.mp3", ".hidden/c.Mp3", "sub/caf\\xe9.mp3"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(stats.extracted, 4u);
    for (const auto& t : tracks)
        if (t.id == "sub/caf\\xe9.mp3") {
            EXPECT_EQ(t.title, "A");
        }
}

TEST_F(Scan, NamesThatAreNotUtf8OrHoldABackslashKeepIdsOfTheirOwnInTheCache) {
    // Replacing invalid bytes would give the first two one id, and turning
    // backslashes into slashes the next two.
    const std::pair<std::string, std::string> files[] = {
        {"caf\xe9.mp3", "caf\\xe9.mp3"},          {"caf\xe8.mp3", "caf\\xe8.mp3"},
        {"back\\slash.mp3", "back\\\\slash.mp3"}, {"back/slash.mp3", "back/slash.mp3"},
        {"caf\xc3\xa9.mp3", "caf\xc3\xa9.mp3"},
    };
    std::vector<std::pair<std::string, std::string>> plain;
    for (std::size_t i = 0; i < std::size(files); ++i)
        plain.push_back({"f" + std::to_string(i) + ".mp3", "T" + std::to_string(i)});
    add(plain);
    for (std::size_t i = 0; i < std::size(files); ++i) {
        fs::create_directories((music / files[i].first).parent_path());
        fs::rename(music / plain[i].first, music / files[i].first);
    }
    std::map<std::string, std::string> want, got;
    for (std::size_t i = 0; i < std::size(files); ++i)
        want[files[i].second] = "T" + std::to_string(i);
    for (const auto& t : run())
        got[t.id] = t.title;
    EXPECT_EQ(got, want);
    // The escaped ids are the cache's keys: a rescan finds every file there.
    run();
    EXPECT_EQ(stats.reused, std::size(files));
    EXPECT_EQ(stats.extracted, 0u);
}

TEST_F(Scan, SkipsFoldersItCannotRead) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    add({{"ok.mp3", "Ok"}, {"locked/no.mp3", "No"}});
    fs::permissions(music / "locked", fs::perms::none);
    EXPECT_EQ(ids(run()), std::vector<std::string>{"ok.mp3"});
}

TEST_F(Scan, CacheDecidesWhatIsReadAgain) {
    add({{"one.mp3", "Uno"}, {"two.mp3", "Due"}, {"album/three.mp3", "Tre"}});
    ASSERT_EQ(run().size(), 3u);
    EXPECT_EQ(stats.extracted, 3u);
    const std::string first_cache = test::read_file(cache);

    // Nothing changed: no tag is read and the cache file is left as it is.
    auto again = run();
    EXPECT_EQ(again.size(), 3u);
    EXPECT_EQ(stats.extracted, 0u);
    EXPECT_EQ(stats.reused, 3u);
    EXPECT_FALSE(stats.cache_written);
    EXPECT_EQ(test::read_file(cache), first_cache);

    // A new modification time: exactly that file is read again.
    set_mtime(music / "two.mp3", 1000000000);
    run();
    EXPECT_EQ(stats.extracted, 1u);
    EXPECT_EQ(load_scan_cache(cache).entries.at("two.mp3").mtime, 1000000000u);

    // Same time, other size: read again too.
    const auto old_mtime = load_scan_cache(cache).entries.at("one.mp3").mtime;
    fs::resize_file(music / "one.mp3", fs::file_size(music / "one.mp3") - 1);
    set_mtime(music / "one.mp3", static_cast<time_t>(old_mtime));
    run();
    EXPECT_EQ(stats.extracted, 1u);

    // A deleted file leaves the result and the cache.
    fs::remove(music / "two.mp3");
    EXPECT_EQ(ids(run()), (std::vector<std::string>{"album/three.mp3", "one.mp3"}));
    EXPECT_EQ(stats.extracted, 0u);
    EXPECT_TRUE(stats.cache_written);
    EXPECT_FALSE(load_scan_cache(cache).entries.contains("two.mp3"));

    // A renamed folder gives new ids, read again.
    fs::rename(music / "album", music / "disco");
    EXPECT_EQ(ids(run()), (std::vector<std::string>{"disco/three.mp3", "one.mp3"}));
    EXPECT_EQ(stats.extracted, 1u);
    auto entries = load_scan_cache(cache).entries;
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries.contains("disco/three.mp3"));

    // A damaged cache counts as empty and is written anew.
    test::write_file(cache, first_cache.substr(0, first_cache.size() / 2));
    run();
    EXPECT_EQ(stats.extracted, 2u);
    EXPECT_EQ(load_scan_cache(cache).entries.size(), 2u);
}

TEST_F(Scan, CachedRecordsAreTrustedWhileTimeAndSizeMatch) {
    add({{"x.mp3", "Vero"}});
    run();
    auto c = load_scan_cache(cache);
    c.entries.at("x.mp3").track.title = "Dalla cache";
    ASSERT_TRUE(save_scan_cache(cache, c));
    EXPECT_EQ(run().at(0).title, "Dalla cache");
    EXPECT_EQ(stats.extracted, 0u);
}

TEST_F(Scan, SortsByLowerCasedTitleAsBytes) {
    add({{"1.mp3", "b"}, {"2.mp3", "A"}, {"3.mp3", "a"}, {"4.mp3", "\xC3\x89mile"}, {"5.mp3", "Zed"}});
    auto tracks = run();
    std::vector<std::string> titles;
    for (const auto& t : tracks)
        titles.push_back(t.title);
    ASSERT_EQ(titles.size(), 5u);
    EXPECT_EQ(std::set<std::string>(titles.begin(), titles.begin() + 2), (std::set<std::string>{"A", "a"}));
    EXPECT_EQ(std::vector<std::string>(titles.begin() + 2, titles.end()),
              (std::vector<std::string>{"b", "Zed", "\xC3\x89mile"}));
}

TEST(TitleSortKey, FullUnicodeLowerCasing) {
    const std::pair<const char*, const char*> cases[] = {
        {"ABC xyz", "abc xyz"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},       // ÉTÉ -> été
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},         // ΟΣ -> ος (final sigma)
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},          // İ -> i + combining dot
        {"\xE2\x85\xAB", "\xE2\x85\xBB"},                 // Ⅻ -> ⅻ
        {"\xE2\x92\xB6\xC3\x9C", "\xE2\x93\x90\xC3\xBC"}, // ⒶÜ -> ⓐü
        {"A\xCE\xA3 \xCE\xA3"
         "A",
         "a\xCF\x82 \xCF\x83"
         "a"},                                    // AΣ ΣA -> aς σa
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"}, // Deseret 𐐀 -> 𐐨
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(title_sort_key(in), want) << in;
}

TEST(TitleSortKey, AgreesWithIcuOnEveryCharacter) {
    // The key is computed per character where that is exact; check it against ICU's
    // whole-string lower-casing for every character, each between two letters.
    for (UChar32 c = 0x80; c <= 0x10FFFF; c += (c < 0x30000 ? 1 : 97)) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        icu::UnicodeString u("A");
        u.append(c).append(u'B');
        std::string text, want;
        u.toUTF8String(text);
        u.toLower(icu::Locale::getRoot()).toUTF8String(want);
        ASSERT_EQ(title_sort_key(text), want) << std::hex << c;
    }
}

// The walk takes every audio extension in any case; a file is then read as what it
// holds, and one that holds no audio is left out, whatever its name.
TEST_F(Scan, TakesEveryFormatByContentAndLeavesOutWhatIsNoAudio) {
    auto item = [&](const std::string& rel, const std::string& format, const std::string& title) {
        return R"({"path":")" + (music / rel).string() + R"(","format":")" + format +
               R"(","tags":{"title":")" + title + "\"}}";
    };
    test::make_audio_files("[" + item("a.FLAC", "flac", "Flac") + "," + item("b.ogg", "opus", "Opus in ogg") +
                           "," + item("c.mp3", "flac", "Flac in mp3") + "," + item("d/e.M4A", "aac", "Aac") +
                           "," + item("f.wav", "wav", "Wav") + "," + item("g.aif", "aiff", "Aiff") + "," +
                           item("h.wv", "wavpack", "WavPack") + "," +
                           item(".hidden/i.oga", "vorbis", "Vorbis") + "," + item("j.mp3", "mp3", "Mp3") +
                           "]");
    test::write_file(music / "testo.flac", "solo testo\n");
    test::write_file(music / "vuoto.opus", "");
    test::write_file(music / "vuoto.mp3", "");
    test::write_file(music / "note.txt", "x");
    test::write_file(music / "copertina.jpg", "x");
    fs::copy_file(music / "a.FLAC", music / "senza-estensione");

    auto tracks = run();
    std::map<std::string, std::string> titles;
    for (const auto& t : tracks)
        titles[t.id] = t.title;
    const std::map<std::string, std::string> want = {
        {"a.FLAC", "Flac"},
        {"b.ogg", "Opus in ogg"},
        {"c.mp3", "Flac in mp3"},
        {"d/e.M4A", "Aac"},
        {"f.wav", "Wav"},
        {"g.aif", "Aiff"},
        {"h.wv", "WavPack"},
        {".hidden/i.oga", "Vorbis"},
        {"j.mp3", "Mp3"},
        // An empty ".mp3" stays in, as it always has.
        {"vuoto.mp3", "vuoto"},
    };
    EXPECT_EQ(titles, want);
    EXPECT_EQ(stats.files, 12u);
    EXPECT_EQ(stats.left_out, 2u);
    EXPECT_EQ(stats.extracted, 10u);
    for (const auto& t : tracks)
        EXPECT_GT(t.duration_secs, t.id == "vuoto.mp3" ? -1.0 : 0.9) << t.id;

    // The cache keeps every format and what each file held; the next scan reads no
    // file again.
    auto entries = load_scan_cache(cache).entries;
    EXPECT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries.at("c.mp3").format, AudioFormat::Flac);
    EXPECT_EQ(entries.at("b.ogg").format, AudioFormat::OggOpus);
    EXPECT_EQ(entries.at("j.mp3").format, AudioFormat::Mp3);
    EXPECT_EQ(run().size(), 10u);
    EXPECT_EQ(stats.extracted, 0u);
    EXPECT_EQ(stats.reused, 10u);
}

// A cache written when only MP3 was read has no formats: its records of MP3 files
// are reused without reading their tags, and the cache is written once more with
// the formats; a record of an ".mp3" name that holds another format is read again.
TEST_F(Scan, CacheOfTheMp3OnlyProgramIsReused) {
    add({{"a.mp3", "Vero A"}, {"b.mp3", "Vero B"}});
    test::make_audio_files(R"([{"path":")" + (music / "c.mp3").string() +
                           R"(","format":"flac","tags":{"title":"Flac vero"}}])");
    run();
    // As the MP3-only program wrote it: no "format", and what it read from each
    // file (the FLAC read as MP3: nothing but the file name).
    auto old = load_scan_cache(cache);
    for (auto& [id, e] : old.entries) {
        e.format.reset();
        e.track.title = "Dalla vecchia cache " + id;
    }
    ASSERT_TRUE(save_scan_cache(cache, old));
    ASSERT_EQ(test::read_file(cache).find("\"format\""), std::string::npos);

    std::map<std::string, std::string> titles;
    for (const auto& t : run())
        titles[t.id] = t.title;
    EXPECT_EQ(titles, (std::map<std::string, std::string>{{"a.mp3", "Dalla vecchia cache a.mp3"},
                                                          {"b.mp3", "Dalla vecchia cache b.mp3"},
                                                          {"c.mp3", "Flac vero"}}));
    EXPECT_EQ(stats.reused, 2u);
    EXPECT_EQ(stats.extracted, 1u);
    EXPECT_TRUE(stats.cache_written);
    auto now = load_scan_cache(cache).entries;
    EXPECT_EQ(now.at("a.mp3").format, AudioFormat::Mp3);
    EXPECT_EQ(now.at("c.mp3").format, AudioFormat::Flac);

    // From then on nothing is looked at again and the file is left alone.
    const std::string text = test::read_file(cache);
    run();
    EXPECT_EQ(stats.reused, 3u);
    EXPECT_FALSE(stats.cache_written);
    EXPECT_EQ(test::read_file(cache), text);
}

TEST_F(Scan, UnwritableCacheIsIgnored) {
    add({{"x.mp3", "X"}});
    fs::path blocked = dir / "file-not-folder" / "scan_cache.json";
    test::write_file(dir / "file-not-folder", "x");
    auto tracks = scan(*pools, music, blocked, covers, &stats);
    EXPECT_EQ(tracks.size(), 1u);
    EXPECT_EQ(stats.extracted, 1u);
}

} // namespace
} // namespace cadenza

namespace cadenza {
namespace {

// Progress of a scan, with every change reported: counts that only grow, never more
// read than found, and a last report that has read every file. Files taken from the
// cache count as read.
TEST_F(Scan, ReportsFilesFoundAndRead) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 12; ++i)
        files.push_back({"a" + std::to_string(i % 3) + "/t" + std::to_string(i) + ".mp3", "T"});
    files.push_back({"top.mp3", "Top"});
    add(files);
    fs::create_directories(music / "empty");

    std::mutex mutex;
    std::vector<ScanProgress> seen;
    ScanProgressReport report;
    report.every = std::chrono::steady_clock::duration::zero();
    report.report = [&](const ScanProgress& p) {
        std::lock_guard lock(mutex);
        seen.push_back(p);
    };
    for (const char* round : {"first scan", "from the cache"}) {
        SCOPED_TRACE(round);
        seen.clear();
        ASSERT_EQ(scan(*pools, music, cache, covers, &stats, {}, &report).size(), 13u);
        ASSERT_FALSE(seen.empty());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_LE(seen[i].read, seen[i].found);
            EXPECT_LE(seen[i].found, 13u);
            if (i > 0) {
                EXPECT_GE(seen[i].found, seen[i - 1].found);
                EXPECT_GE(seen[i].read, seen[i - 1].read);
            }
        }
        EXPECT_EQ(seen.back().found, 13u);
        EXPECT_EQ(seen.back().read, 13u);
    }
    EXPECT_EQ(stats.reused, 13u);
    EXPECT_EQ(scan_progress_json({13, 4}), R"({"found":13,"read":4})");
}

// The meter on a clock the test moves: nothing in the first interval, then at most
// one report per interval, whatever the number of changes; the closing report only
// after an earlier one, and within the same limit.
TEST(ScanMeter, ReportsAtMostOncePerInterval) {
    using namespace std::chrono_literals;
    auto t = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::pair<int, ScanProgress>> seen; // (ms since start, counts)
    const auto start = t;
    ScanProgressReport report;
    report.now = [&] { return t; };
    report.report = [&](const ScanProgress& p) { seen.push_back({static_cast<int>((t - start) / 1ms), p}); };
    {
        ScanMeter quick(&report);
        t += 99ms;
        quick.add_found(5);
        quick.add_read(5);
        quick.finish();
        EXPECT_TRUE(seen.empty()) << "a scan quicker than the interval reports nothing";
    }
    t = start;
    ScanMeter meter(&report);
    struct Step {
        int at_ms;
        std::size_t found, read;
    };
    for (Step s : {Step{10, 3, 0},
                   {99, 2, 0},
                   {100, 1, 0},
                   {150, 0, 2},
                   {199, 0, 2},
                   {200, 0, 1},
                   {260, 0, 1},
                   {420, 4, 0}}) {
        t = start + std::chrono::milliseconds(s.at_ms);
        if (s.found) meter.add_found(s.found);
        if (s.read) meter.add_read(s.read);
    }
    t = start + 430ms;
    meter.finish(); // too soon after the last report
    ASSERT_EQ(seen.size(), 3u);
    t = start + 520ms;
    meter.finish();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, 100);
    EXPECT_EQ(seen[0].second.found, 6u);
    EXPECT_EQ(seen[1].first, 200);
    EXPECT_EQ(seen[1].second.read, 5u);
    EXPECT_EQ(seen[2].first, 420);
    EXPECT_EQ(seen[2].second.found, 10u);
    EXPECT_EQ(seen[3].first, 520); // the closing report
    EXPECT_EQ(seen[3].second.read, 6u);
}

} // namespace
} // namespace cadenza
