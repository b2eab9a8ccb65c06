/*
 * Runs the MP3 tag readers on files and tags with known contents and compares the fields that come
 * back. Fixture items are written as JSON text and turned into MP3 files, and extract() then
 * returns one track per file and saves its picture in a covers folder. Tags that need exact bytes
 * are put together by small builders: text goes into frames, frames into a tag, and the tag goes
 * in front of real audio or straight to read_id3v2_fields(). The picture tests depend on cover
 * names being derived from content, so equal bytes must meet in one file.
 */
#include "library/id3_frames.hpp"
#include "library/metadata.hpp"

#include "support/tagged_mp3.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace cadenza {
namespace {

namespace fs = std::filesystem;

// One fixture item at `path`, with further keys as JSON text.
std::string item(const fs::path& path, const std::string& rest = "") {
    // The path and the further keys go into the JSON unescaped, so neither may hold a raw quote or
    // backslash that would break the text. The caller adds the list brackets and the commas
    // between items.
    return R"({"path":")" + path.string() + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// A view made from a literal ends at its first NUL, so this suits plain text only.
std::vector<unsigned char> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// Pins the exact names, because covers already on disk are found again by name: another hash would
// save each picture a second time.
TEST(CoverName, SipHashReferenceValues) {
    // Besides the short texts, two longer inputs: 64 bytes counting up from 0, and 1000 bytes in
    // steps of 7 that wrap at 256. Index 36 gives 255 and index 37 gives 262 % 256 = 6.
    std::vector<unsigned char> seq64(64), seq1000(1000);
    for (size_t i = 0; i < seq64.size(); ++i)
        seq64[i] = static_cast<unsigned char>(i);
    for (size_t i = 0; i < seq1000.size(); ++i)
        seq1000[i] = static_cast<unsigned char>((i * 7 + 3) % 256);
    struct Case {
        std::vector<unsigned char> bytes;
        const char* hex;
    };
    // The hash is written as hex without padding: the name for "12" has 15 digits where the others
    // have 16, so a leading zero is dropped.
    const Case cases[] = {
        {{}, "bd60acb658c79e45"},
        {bytes_of("a"), "beb9a6bbf61b58b4"},
        {bytes_of("hello world"), "846d8f5b292efb98"},
        {seq64, "47ee413eb5b62e62"},
        {seq1000, "cbcbf746d8ab607c"},
        {bytes_of("12"), "2a294beec442251"},
    };
    for (const auto& c : cases) {
        // The flag chooses the extension alone; the hash part is the same for both calls.
        EXPECT_EQ(cover_file_name(c.bytes, false), std::string(c.hex) + ".jpg");
        EXPECT_EQ(cover_file_name(c.bytes, true), std::string(c.hex) + ".png");
    }
}

// Only the last extension is cut, so "01 Song.live.mp3" keeps ".live". A name that is not valid
// UTF-8, or a path without a file name, gives the fixed word instead.
TEST(FileNames, FallbackTitleAndExtensionRule) {
    EXPECT_EQ(fallback_title("/m/01 Song.live.mp3"), "01 Song.live");
    EXPECT_EQ(fallback_title("/m/Intro.mp3"), "Intro");
    EXPECT_EQ(fallback_title("/m/\xff\xfe.mp3"), "Sconosciuto");
    EXPECT_EQ(fallback_title("/"), "Sconosciuto");

    // Letter case does not matter, nor does a stem that is not UTF-8. "..mp3" counts because its
    // stem is a single dot.
    for (const char* yes : {"a.mp3", "b.MP3", "c.Mp3", "..mp3", "x.y.mP3", "\xff.mp3"})
        EXPECT_TRUE(has_mp3_extension(yes)) << yes;
    // A name that is nothing but ".mp3" has no extension by the rules of std::filesystem: the
    // leading dot belongs to the stem.
    for (const char* no : {".mp3", "mp3", "a.mp33", "a.mp", "a.flac", "a.mp3.bak", "a.m p3", "a.mp3 "})
        EXPECT_FALSE(has_mp3_extension(no)) << no;
}

// googletest builds a new fixture for each test, so no covers carry over from one to the next.
class Extract : public ::testing::Test {
  protected:
    test::TempDir dir;
    // Must stay below dir, from which it is initialised. It is a path only and the folder is not
    // created here, which lets tests check that extract() makes it just when there is a picture to
    // save.
    fs::path covers = dir / "data" / "covers";
    // The id differs from the file's name on purpose, so a title taken from the id instead of the
    // path would show.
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
    // A Layer III frame at 48 kHz holds 1152 samples, or 0.024 s, and 2 s would be 83.33 frames,
    // so a length counted in whole frames cannot be a round number here.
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

    // An empty title frame counts as a missing one and the file name steps in, while an empty
    // artist simply stays empty.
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
    // The two tags are not merged field by field: artist and year stay empty although the ID3v1
    // tag has both.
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

// The back cover comes first in the list, so the 600-byte size proves that the choice goes by the
// kind of picture and not by its position. The type comes from the picture's file name, whose
// upper-case ".PNG" still gives ".png".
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
    // The picture alone is 60000 bytes, so a cut at 30000 ends the file inside it and leaves no
    // audio behind the tag.
    fs::resize_file(dir / "cut.mp3", 30000);
    // "missing.mp3" is never created: a file that cannot be opened gives the same defaults as an
    // empty one, not an exception.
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
    // None of these files had a whole picture, so not even the folder may appear.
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
    // The name can be worked out again from the saved file, which shows that the bytes were hashed
    // and written without change.
    EXPECT_EQ(cover.filename().string(),
              cover_file_name({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, false));

    // An existing file is used as it is, never rewritten.
    test::write_file(cover, "kept");
    // a2 carries the same 800 bytes as a1's first picture, so it must arrive at the same name. The
    // changed content of that file then tells reuse from rewriting.
    auto a2 = run("a2.mp3");
    EXPECT_EQ(a2.cover, a1.cover);
    EXPECT_EQ(test::read_file(cover), "kept");

    // These three hold the same 500 bytes and differ only in declared type. PNG gets its own
    // extension; GIF and an empty type both become ".jpg" and so share one file.
    auto png = run("png.mp3"), gif = run("gif.mp3"), none = run("none.mp3");
    ASSERT_TRUE(png.cover && gif.cover && none.cover);
    EXPECT_TRUE(png.cover->ends_with(".png"));
    EXPECT_EQ(fs::path(*gif.cover).stem(), fs::path(*png.cover).stem());
    EXPECT_TRUE(gif.cover->ends_with(".jpg"));
    EXPECT_EQ(gif.cover, none.cover);

    // The declared type is compared without regard to case, and a picture of 20 million bytes is
    // saved whole.
    auto big = run("big.mp3");
    ASSERT_TRUE(big.cover);
    EXPECT_TRUE(big.cover->ends_with(".png"));
    EXPECT_EQ(fs::file_size(*big.cover), 20000000u);

    size_t files = 0;
    for (const auto& e : fs::directory_iterator(covers))
        files += e.is_regular_file() ? 1 : 0;
    // The four are the 800-byte JPEG, the 500 bytes once as ".png" and once as ".jpg", and the big
    // PNG.
    EXPECT_EQ(files, 4u); // no temporary files left behind
}

// A plain file stands where the parent folder should be, so creating the covers folder must fail.
// The failure costs the cover only; the texts still come back.
TEST_F(Extract, CoversFolderThatCannotBeCreatedGivesNoCover) {
    test::make_mp3s("[" + item(dir / "p.mp3", R"("id3v2":{"title":"P"},"pictures":[{"size":100}])") + "]");
    test::write_file(dir / "blocker", "a file where a folder should be");
    auto t = extract(dir / "p.mp3", "p.mp3", dir / "blocker" / "covers");
    EXPECT_EQ(t.title, "P");
    EXPECT_EQ(t.cover, std::nullopt);
}

} // namespace
} // namespace cadenza

namespace cadenza {
namespace {

// --- Tags the tag library gives up on early ----------------------------------------

std::string be_bytes(uint32_t v, int n) {
    // Most significant byte first: 129 in four bytes is 00 00 00 81. n may be 4 at most, since a
    // shift by 32 or more is undefined for this type.
    std::string out;
    for (int i = n - 1; i >= 0; --i)
        out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
}
// Seven bits to a byte with the top bit clear, so 129 becomes 00 00 01 01. Values of 2^28 and
// above lose their upper bits.
std::string synchsafe(uint32_t v) {
    return {static_cast<char>(v >> 21 & 0x7F), static_cast<char>(v >> 14 & 0x7F),
            static_cast<char>(v >> 7 & 0x7F), static_cast<char>(v & 0x7F)};
}
// One frame; `size` replaces the true size of the data.
std::string frame(int major, const std::string& id, const std::string& data,
                  std::optional<uint32_t> size = std::nullopt) {
    // An explicit size of 0 is honoured too, which is how a header can be made to disagree with
    // its data.
    uint32_t n = size.value_or(static_cast<uint32_t>(data.size()));
    // v2.2 has three-letter ids, a three-byte size and no flag bytes.
    if (major == 2) return id + be_bytes(n, 3) + data;
    // Only v2.4 stores the size synchsafe; v2.3 uses a plain number. The two zero bytes are the
    // frame flags, at offsets 8 and 9.
    return id + (major == 4 ? synchsafe(n) : be_bytes(n, 4)) + std::string(2, '\0') + data;
}
// The leading zero byte is the encoding mark for ISO-8859-1; the text must already be in that
// encoding.
std::string latin1(const std::string& text) {
    return std::string(1, '\0') + text;
}
// The size counts the body without the ten header bytes. The flags are only written down, so a
// body that they call unsynchronised must be passed in that form.
std::string tag(int major, uint8_t flags, const std::string& body) {
    return std::string("ID3") + static_cast<char>(major) + '\0' + static_cast<char>(flags) +
           synchsafe(static_cast<uint32_t>(body.size())) + body;
}
// What unsynchronisation writes: a zero byte after every 0xFF.
std::string unsynchronised(const std::string& body) {
    // FF E0 becomes FF 00 E0, and an FF at the very end gets its zero as well.
    std::string out;
    for (char c : body) {
        out += c;
        if (static_cast<unsigned char>(c) == 0xFF) out += '\0';
    }
    return out;
}

// The explicit length keeps the NUL inside the header, at which a plain literal would end.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + std::string(200, 'j');
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(200, 'p');

// The defaults stand for "nothing found", so a case names only what it expects; png matters only
// where a cover is set.
struct Expected {
    std::string title; // empty: the title from the file name
    std::string artist, album, genre;
    std::optional<uint32_t> year;
    std::optional<std::string> cover; // the bytes of the saved cover
    bool png = false;
};

TEST_F(Extract, ReadsFramesTheTagLibraryStopsBefore) {
    const std::string zero_title = frame(3, "TIT2", "", 0);
    const struct {
        // Sizes in the table: the extended header's 6 counts its own four size bytes plus two
        // more. The overrunning frame declares 81 where the whole body is 10 + 6 + 64 = 80. The
        // cut picture declares 400 but only 13 + 208 = 221 bytes follow. The UTF-16 texts without
        // a mark are expected to be read as little-endian.
        const char* name;
        std::string tag;
        Expected want;
    } cases[] = {
        {"a first frame of size 0",
         tag(3, 0,
             zero_title + frame(3, "TPE1", latin1("some artist")) + frame(3, "TALB", latin1("some album")) +
                 std::string(64, '\0')),
         {"", "some artist", "some album"}},
        {"the last frame of a v2.4 tag with an extended header",
         tag(4, 0x40,
             synchsafe(6) + std::string("\x01\x00", 2) + frame(4, "TIT2", latin1("Walk")) +
                 frame(4, "TCON", latin1("Dance"))),
         {"Walk", "", "", "Dance"}},
        // Declared one byte longer than the whole rest of the tag, padding included.
        {"a frame that overruns the tag by one byte",
         tag(3, 0, frame(3, "TIT2", latin1("Title") + std::string(64, '\0'), 10 + 6 + 64 + 1)),
         {"Title"}},
        {"UTF-16 text without a byte-order mark",
         tag(3, 0,
             frame(3, "TIT2", std::string("\x01T\0o\0n\0y\0", 9)) +
                 frame(3, "TPE1", std::string("\x01\xC9\0p\0\xE9\0e\0\0\0", 11))),
         {"Tony", "\xC3\x89p\xC3\xA9"
                  "e"}},
        {"TYER in a v2.4 tag",
         tag(4, 0, frame(4, "TIT2", latin1("X")) + frame(4, "TYER", latin1("2001"))),
         {"X", "", "", "", 2001}},
        {"a NUL before the JPEG header",
         tag(3, 0, frame(3, "APIC", std::string("\0image/jpeg\0\x03\0\0", 15) + kJpeg)),
         {.cover = kJpeg}},
        {"a PNG after a frame of size 0",
         tag(3, 0, zero_title + frame(3, "APIC", std::string("\0image/png\0\x03\0", 13) + kPng)),
         {.cover = kPng, .png = true}},
        {"a picture cut short by the end of the tag",
         tag(3, 0, zero_title + frame(3, "APIC", std::string("\0image/png\0\x03\0", 13) + kPng, 400)),
         {}},
    };
    test::make_mp3s("[" + item(dir / "plain.mp3") + "]");
    const std::string audio = test::read_file(dir / "plain.mp3");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(n++) + ".mp3";
        // The tag stands in front of real audio, so the length check at the end of the loop also
        // shows that the stream behind an odd tag is still found.
        test::write_file(dir / name, c.tag + audio);
        auto t = run(name);
        // Dropping four characters removes ".mp3": "case0.mp3" falls back to "case0".
        EXPECT_EQ(t.title, c.want.title.empty() ? name.substr(0, name.size() - 4) : c.want.title);
        EXPECT_EQ(t.artist, c.want.artist);
        EXPECT_EQ(t.album, c.want.album);
        EXPECT_EQ(t.genre, c.want.genre);
        EXPECT_EQ(t.year, c.want.year);
        // Has to be an ASSERT, since the comparison below dereferences both covers.
        ASSERT_EQ(t.cover.has_value(), c.want.cover.has_value());
        if (t.cover) {
            EXPECT_EQ(test::read_file(*t.cover), *c.want.cover);
            EXPECT_EQ(fs::path(*t.cover).extension(), c.want.png ? ".png" : ".jpg");
        }
        EXPECT_GT(t.duration_secs, 0.5);
    }
}

// The walk through tag forms that need more than reading frames in a row:
// unsynchronisation, frame flags, plain sizes in a v2.4 tag, v2.2 frames.
TEST(Id3Frames, UnsynchronisationFlagsAndOlderTags) {
    const std::string text = latin1("\xFF\xE0"); // ÿà: unsynchronisation changes it
    // The text is 3 bytes with its encoding mark and 4 once unsynchronised. The data length in
    // front gives the 3, while the frame's own size is 4 + 4 = 8.
    std::string v24_frame = frame(4, "TIT2", synchsafe(3) + unsynchronised(text));
    // Offset 9 is the second flag byte, after four bytes of id, four of size and the first flag
    // byte.
    v24_frame[9] = 0x03; // unsynchronised, with a data length indicator
    // Marked as compressed without being so. It stands before the good title frame in the tag, so
    // the expected title shows that the reader passes over it and goes on.
    std::string compressed = frame(4, "TIT2", latin1("zlib?"));
    compressed[9] = 0x08;
    // 129 as a plain number ends in the byte 81, whose top bit no synchsafe size may have. The
    // reader must take the size as plain, or it would miss the genre frame that follows.
    std::string plain_size = "TALB" + be_bytes(129, 4) + std::string(2, '\0') + latin1(std::string(128, 'a'));
    const struct {
        const char* name;
        std::string tag;
        Id3Fields want;
    } cases[] = {
        {"a v2.3 tag unsynchronised whole",
         tag(3, 0x80, unsynchronised(frame(3, "TPE1", text) + frame(3, "TCON", latin1("(17)")))),
         {.artist = "\xC3\xBF\xC3\xA0", .genre = "Rock"}},
        {"v2.4 frame flags",
         tag(4, 0, compressed + v24_frame + plain_size + frame(4, "TCON", latin1("13"))),
         {.title = "\xC3\xBF\xC3\xA0", .album = std::string(128, 'a'), .genre = "Pop"}},
        {"a v2.2 tag",
         tag(2, 0,
             frame(2, "TT2", latin1("A")) + frame(2, "TCO", latin1("(9)Metallo")) +
                 frame(2, "TYE", latin1("1999")) + frame(2, "PIC", std::string("\0PNG\x03\0", 6) + kPng)),
         {.title = "A",
          .genre = "Metal Metallo", // as the tag library shows a refinement
          .year = 1999,
          .picture = Id3Picture{{kPng.begin(), kPng.end()}, "PNG"}}},
    };
    const Id3Wants all{true, true, true, true, true, true};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Serves the tag from memory as a file would: a short count near the end and 0 past it.
        // The test against the size comes first because the subtraction below it is unsigned and
        // would wrap.
        auto read = [&c](uint64_t at, unsigned char* dst, std::size_t n) -> std::size_t {
            if (at >= c.tag.size()) return 0;
            n = std::min<std::size_t>(n, c.tag.size() - at);
            std::memcpy(dst, c.tag.data() + at, n);
            return n;
        };
        auto got = read_id3v2_fields(read, c.tag.size(), all);
        EXPECT_EQ(got.title, c.want.title);
        EXPECT_EQ(got.artist, c.want.artist);
        EXPECT_EQ(got.album, c.want.album);
        EXPECT_EQ(got.genre, c.want.genre);
        EXPECT_EQ(got.year, c.want.year);
        ASSERT_EQ(got.picture.has_value(), c.want.picture.has_value());
        if (got.picture) {
            EXPECT_EQ(got.picture->bytes, c.want.picture->bytes);
            // A v2.2 picture frame carries a three-letter format in place of a MIME type, and it
            // is handed on as it stands.
            EXPECT_EQ(got.picture->mime, c.want.picture->mime);
        }
    }
}

// Odd files made by other projects, where a careful reader finds more than the tag
// library does.
TEST_F(Extract, RealWorldFilesGiveWhatACarefulReaderFinds) {
    const fs::path corpus = fs::path(CADENZA_SOURCE_DIR) / ".." / "shared" / "testdata" / "realworld-mp3";
    // The corpus is optional: without its list of sources the test is skipped, not failed.
    if (!fs::exists(corpus / "SOURCES.txt")) GTEST_SKIP() << "no corpus at " << corpus;
    const struct {
        const char* file;
        Expected want;
    } cases[] = {
        {"tinytag/empty_frame.mp3", {"", "some artist", "some album"}},
        {"tinytag/cbr.mp3",
         {"I Can Walk On Water I Can Fly", "Basshunter", "I Can Walk On Water I Can Fly", "Dance", 2007}},
        {"tinytag/id3_broken_frame_size.mp3", {"title"}},
        {"tinytag/cut_off_titles.mp3", {"Tony Hawk VS Wayne Gretzky", "Epic Rap Battles Of History", "ERB"}},
        {"mp3agic/v1andv24tags.mp3",
         {"TITLE1234567890123456789012345", "ARTIST123456789012345678901234",
          "ALBUM1234567890123456789012345", "Pop", 2001}},
        // Its picture frame runs far past the end of the file.
        {"tinytag/id3v22.TCO.genre.mp3", {"Applause", "Lady GaGa", "ARTPOP", "Pop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto t = extract(corpus / c.file, c.file, covers);
        EXPECT_EQ(t.title, c.want.title.empty() ? fs::path(c.file).stem().string() : c.want.title);
        EXPECT_EQ(t.artist, c.want.artist);
        EXPECT_EQ(t.album, c.want.album);
        EXPECT_EQ(t.genre, c.want.genre);
        EXPECT_EQ(t.year, c.want.year);
        // No case expects a cover, not even the file with a picture frame: a picture that is not
        // there in full is dropped.
        EXPECT_EQ(t.cover, std::nullopt);
    }
}

} // namespace
} // namespace cadenza
