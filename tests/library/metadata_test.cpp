#include "library/metadata.hpp"

#include "support/tagged_mp3.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace cadenza {
namespace {

namespace fs = std::filesystem;

// One fixture item at `path`, with further keys as JSON text.
std::string item(const fs::path& path, const std::string& rest = "") {
    return R"({"path":")" + path.string() + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

std::vector<unsigned char> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(CoverName, SipHashReferenceValues) {
    std::vector<unsigned char> seq64(64), seq1000(1000);
    for (size_t i = 0; i < seq64.size(); ++i)
        seq64[i] = static_cast<unsigned char>(i);
    for (size_t i = 0; i < seq1000.size(); ++i)
        seq1000[i] = static_cast<unsigned char>((i * 7 + 3) % 256);
    struct Case {
        std::vector<unsigned char> bytes;
        const char* hex;
    };
    const Case cases[] = {
        {{}, "bd60acb658c79e45"},
        {bytes_of("a"), "beb9a6bbf61b58b4"},
        {bytes_of("hello world"), "846d8f5b292efb98"},
        {seq64, "47ee413eb5b62e62"},
        {seq1000, "cbcbf746d8ab607c"},
        {bytes_of("12"), "2a294beec442251"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cover_file_name(c.bytes, false), std::string(c.hex) + ".jpg");
        EXPECT_EQ(cover_file_name(c.bytes, true), std::string(c.hex) + ".png");
    }
}

TEST(FileNames, FallbackTitleAndExtensionRule) {
    EXPECT_EQ(fallback_title("/m/01 Song.live.mp3"), "01 Song.live");
    EXPECT_EQ(fallback_title("/m/Intro.mp3"), "Intro");
    EXPECT_EQ(fallback_title("/m/\xff\xfe.mp3"), "Sconosciuto");
    EXPECT_EQ(fallback_title("/"), "Sconosciuto");

    for (const char* yes : {"a.mp3", "b.MP3", "c.Mp3", "..mp3", "x.y.mP3", "\xff.mp3"})
        EXPECT_TRUE(has_mp3_extension(yes)) << yes;
    for (const char* no : {".mp3", "mp3", "a.mp33", "a.mp", "a.flac", "a.mp3.bak", "a.m p3", "a.mp3 "})
        EXPECT_FALSE(has_mp3_extension(no)) << no;
}

class Extract : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path covers = dir / "data" / "covers";
    TrackDto run(const std::string& name) { return extract(dir / name, "id/" + name, covers); }
};

TEST_F(Extract, UntaggedFileTakesItsNameAndStreamProperties) {
    test::make_mp3s("[" + item(dir / "Intro.mp3", R"("rate":48000,"seconds":2)") + "]");
    auto t = run("Intro.mp3");
    EXPECT_EQ(t.id, "id/Intro.mp3");
    EXPECT_EQ(t.title, "Intro");
    EXPECT_EQ(t.artist, "");
    EXPECT_EQ(t.album, "");
    EXPECT_EQ(t.genre, "");
    EXPECT_EQ(t.year, std::nullopt);
    EXPECT_EQ(t.cover, std::nullopt);
    EXPECT_EQ(t.sample_rate, 48000u);
    EXPECT_NEAR(t.duration_secs, 2.0, 0.1);
    EXPECT_NE(t.duration_secs, std::floor(t.duration_secs)); // the fraction is kept
    EXPECT_FALSE(fs::exists(covers));
}

TEST_F(Extract, TextsYearAndEmptyValues) {
    test::make_mp3s(
        "[" +
        item(dir / "full.mp3",
             R"("id3v2":{"title":"Città","artist":"Anna","album":"Lp","genre":"Jazz","year":1987})") +
        "," + item(dir / "Fallback Name.mp3", R"("id3v2":{"title":"","artist":"","album":"Lp"})") + "]");
    auto t = run("full.mp3");
    EXPECT_EQ(t.title, "Città");
    EXPECT_EQ(t.artist, "Anna");
    EXPECT_EQ(t.album, "Lp");
    EXPECT_EQ(t.genre, "Jazz");
    EXPECT_EQ(t.year, 1987u);
    EXPECT_EQ(t.sample_rate, 44100u);

    auto e = run("Fallback Name.mp3");
    EXPECT_EQ(e.title, "Fallback Name");
    EXPECT_EQ(e.artist, "");
    EXPECT_EQ(e.album, "Lp");
    EXPECT_EQ(e.year, std::nullopt);
}

TEST_F(Extract, Id3v2IsUsedAloneAndId3v1OnlyWhenThereIsNoOther) {
    test::make_mp3s(
        "[" +
        item(dir / "both.mp3",
             R"("id3v2":{"title":"Due"},"id3v1":{"title":"Uno","artist":"Vecchio","year":1970})") +
        "," + item(dir / "v1.mp3", R"("id3v1":{"title":"Solo","artist":"Vecchio","album":"A","year":1970})") +
        // Longer than the reader's window: the tag at the tail is read apart.
        "," + item(dir / "v1-long.mp3", R"("seconds":8,"id3v1":{"title":"Coda","year":1980})") + "]");
    auto both = run("both.mp3");
    EXPECT_EQ(both.title, "Due");
    EXPECT_EQ(both.artist, "");
    EXPECT_EQ(both.year, std::nullopt);

    auto v1 = run("v1.mp3");
    EXPECT_EQ(v1.title, "Solo");
    EXPECT_EQ(v1.artist, "Vecchio");
    EXPECT_EQ(v1.album, "A");
    EXPECT_EQ(v1.year, 1970u);

    auto tail = run("v1-long.mp3");
    EXPECT_EQ(tail.title, "Coda");
    EXPECT_EQ(tail.year, 1980u);
    EXPECT_NEAR(tail.duration_secs, 8.0, 0.1);
}

TEST_F(Extract, ApeTagWithoutId3v2GivesTextsAndItsCover) {
    test::make_mp3s(
        "[" +
        item(
            dir / "ape.mp3",
            R"x("seconds":8,"ape":{"title":"Dall'APE","artist":"A","pictures":[{"key":"Cover Art (Back)","name":"b.jpg",)x"
            R"x("seed":2},{"name":"front.PNG","size":600,"seed":5}]})x") +
        "]");
    auto t = run("ape.mp3");
    EXPECT_EQ(t.title, "Dall'APE");
    EXPECT_EQ(t.artist, "A");
    ASSERT_TRUE(t.cover);
    EXPECT_TRUE(t.cover->ends_with(".png"));
    EXPECT_EQ(fs::file_size(*t.cover), 600u);
}

TEST_F(Extract, BrokenFilesFallBack) {
    test::write_file(dir / "Empty.mp3", "");
    test::make_mp3s("[" + item(dir / "Junk.mp3", R"("junk":5000)") + "]");
    // Cut a tagged file in the middle of its tag.
    test::make_mp3s("[" + item(dir / "cut.mp3", R"("id3v2":{"title":"T"},"pictures":[{"size":60000}])") +
                    "]");
    fs::resize_file(dir / "cut.mp3", 30000);
    for (const char* name : {"Empty.mp3", "Junk.mp3", "missing.mp3"}) {
        auto t = run(name);
        EXPECT_EQ(t.title, fs::path(name).stem().string()) << name;
        EXPECT_EQ(t.artist, "") << name;
        EXPECT_EQ(t.year, std::nullopt) << name;
        EXPECT_EQ(t.cover, std::nullopt) << name;
        EXPECT_EQ(t.sample_rate, 44100u) << name;
        EXPECT_EQ(t.duration_secs, 0.0) << name;
    }
    // What survives of a cut tag may be read, but never a cut picture.
    auto cut = run("cut.mp3");
    EXPECT_EQ(cut.cover, std::nullopt);
    EXPECT_EQ(cut.duration_secs, 0.0);
    EXPECT_FALSE(fs::exists(covers));
}

TEST_F(Extract, CoversAreNamedByContentWrittenOnceAndShared) {
    // mutagen writes the smaller of two pictures first, so "first" is the 800-byte one.
    test::make_mp3s(
        "[" +
        item(dir / "a1.mp3",
             R"("id3v2":{"title":"A1"},"pictures":[{"size":900,"seed":2},{"size":800,"seed":1,"type":0}])") +
        "," +
        item(dir / "a2.mp3",
             R"("id3v2":{"title":"A2"},"pictures":[{"size":800,"seed":1,"mime":"image/jpg"}])") +
        "," + item(dir / "png.mp3", R"("pictures":[{"size":500,"seed":3,"mime":"image/png"}])") + "," +
        item(dir / "gif.mp3", R"("pictures":[{"size":500,"seed":3,"mime":"image/gif"}])") + "," +
        item(dir / "none.mp3", R"("pictures":[{"size":500,"seed":3,"mime":""}])") + "," +
        item(dir / "big.mp3", R"("pictures":[{"size":20000000,"seed":4,"mime":"image/PNG"}])") + "]");

    auto a1 = run("a1.mp3");
    ASSERT_TRUE(a1.cover);
    fs::path cover(*a1.cover);
    EXPECT_EQ(cover.parent_path(), covers);
    EXPECT_EQ(fs::file_size(cover), 800u);
    std::string bytes = test::read_file(cover);
    EXPECT_EQ(cover.filename().string(),
              cover_file_name({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, false));

    // An existing file is used as it is, never rewritten.
    test::write_file(cover, "kept");
    auto a2 = run("a2.mp3");
    EXPECT_EQ(a2.cover, a1.cover);
    EXPECT_EQ(test::read_file(cover), "kept");

    auto png = run("png.mp3"), gif = run("gif.mp3"), none = run("none.mp3");
    ASSERT_TRUE(png.cover && gif.cover && none.cover);
    EXPECT_TRUE(png.cover->ends_with(".png"));
    EXPECT_EQ(fs::path(*gif.cover).stem(), fs::path(*png.cover).stem());
    EXPECT_TRUE(gif.cover->ends_with(".jpg"));
    EXPECT_EQ(gif.cover, none.cover);

    auto big = run("big.mp3");
    ASSERT_TRUE(big.cover);
    EXPECT_TRUE(big.cover->ends_with(".png"));
    EXPECT_EQ(fs::file_size(*big.cover), 20000000u);

    size_t files = 0;
    for (const auto& e : fs::directory_iterator(covers))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 4u); // no temporary files left behind
}

TEST_F(Extract, CoversFolderThatCannotBeCreatedGivesNoCover) {
    test::make_mp3s("[" + item(dir / "p.mp3", R"("id3v2":{"title":"P"},"pictures":[{"size":100}])") + "]");
    test::write_file(dir / "blocker", "a file where a folder should be");
    auto t = extract(dir / "p.mp3", "p.mp3", dir / "blocker" / "covers");
    EXPECT_EQ(t.title, "P");
    EXPECT_EQ(t.cover, std::nullopt);
}

} // namespace
} // namespace cadenza
