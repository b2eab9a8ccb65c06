#include "base/json.hpp"

#include "base/files.hpp"
#include "net/http.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>

namespace cadenza {
namespace {

TEST(JsonReader, RejectsWhatTheFilesMustNotHold) {
    std::string big = "{";
    for (int i = 0; i < 100; ++i)
        big += "\"k" + std::to_string(i) + "\":1,";
    big += "\"k7\":2}";
    std::string deep_objects;
    for (int i = 0; i < 50'000; ++i)
        deep_objects += R"({"a":)";
    const std::pair<std::string, std::string> bad[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"b":1,"c":[{"b":1,"b":1}]}})", "duplicate field `b`"},
        {big, "duplicate field `k7`"},
        {"{\"a\":\"\xff\"}", "Invalid encoding"},
        {R"({"a":1} x)", "not be followed"},
        {"", "empty"},
        // A NUL would otherwise end the text early and hide what follows it.
        {std::string("{\"a\":1}\0{\"b\"", 13), "NUL byte at line 1 column 8"},
        {std::string(100'000, '['), "nested too deeply"},
        {std::string(100'000, '[') + std::string(100'000, ']'), "nested too deeply"},
        {deep_objects, "nested too deeply"},
        {"{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}", "nested too deeply"},
    };
    for (const auto& [text, why] : bad) {
        auto r = parse_json(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().is<AppError::Json>());
        EXPECT_NE(r.error().display().find(why), std::string::npos) << r.error().display();
    }
    EXPECT_TRUE(parse_json(R"({"a":{"k":1},"b":{"k":2}})"));
    EXPECT_TRUE(parse_json(std::string(256, '[') + std::string(256, ']')));

    // Server replies also bound the number of values by the reply's size: a reply
    // of tiny values costs far more in memory than its bytes.
    std::string tiny = "[";
    for (int i = 0; i < 200'000; ++i)
        tiny += i ? ",0" : "0";
    tiny += "]";
    auto refused = parse_json(tiny, reply_limits(tiny));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("too many values"), std::string::npos);
    EXPECT_TRUE(parse_json(tiny));
    std::string tracks = "[";
    for (int i = 0; i < 2'000; ++i)
        tracks += std::string(i ? "," : "") + R"({"id":"t)" + std::to_string(i) +
                  R"(","title":"T","artist":"A","album":"","genre":"","year":null,"durationSecs":1.5})";
    tracks += "]";
    EXPECT_TRUE(parse_json(tracks, reply_limits(tracks)));
}

// Zero written with an exponent or a long fraction is zero, and so is a number too
// small for a double; one too large is an error. rapidjson 1.1 alone reads "0e99" as
// 6.5e296 and "0.0e-23" as -2.2e-193, reads outside its table of powers for numbers
// near 1e-330 and past the largest double gives NaN (found by fuzzing).
TEST(JsonReader, NumbersAtTheEdgesOfADouble) {
    const std::pair<const char*, double> zeros[] = {
        {"0e99", 0.0},
        {"0E-30", 0.0},
        {"-0e-100", -0.0},
        {"0.0e-23", 0.0},
        {"0e400", 0.0},
        {"-0.000e+5", -0.0},
        {"0.000000000000000000000000000000", 0.0},
        {"1188888088880.080808888e-0346", 0.0},
        {"-11055e-0346", -0.0},
        {"0.00012e-999999999999", 0.0},
        {"11888880888882880888885e-0346", 0.0},
    };
    for (const auto& [number, value] : zeros) {
        std::string text = std::string(R"({"n":)") + number + R"(,"s":")" + number + R"("})";
        auto doc = parse_json(text);
        ASSERT_TRUE(doc) << text;
        const JsonValue& n = (*doc)["n"];
        ASSERT_TRUE(n.IsDouble()) << number;
        EXPECT_EQ(n.GetDouble(), 0.0) << number;
        EXPECT_EQ(std::signbit(n.GetDouble()), std::signbit(value)) << number;
        // Strings keep their text.
        EXPECT_EQ(as_view((*doc)["s"]), number);
    }
    // Numbers that only look alike are read as they are.
    auto doc = parse_json(R"([0.05, 10.0e5, 0, -0, 0.0, 1e-30, 0.01e2, "a\"0e99", 5e-324, 1e-326])");
    ASSERT_TRUE(doc);
    const auto& a = doc->GetArray();
    EXPECT_EQ(a[0].GetDouble(), 0.05);
    EXPECT_EQ(a[1].GetDouble(), 10.0e5);
    EXPECT_TRUE(a[2].IsInt());
    EXPECT_TRUE(a[3].IsInt());
    EXPECT_EQ(a[5].GetDouble(), 1e-30);
    EXPECT_EQ(a[6].GetDouble(), 1.0);
    EXPECT_EQ(as_view(a[7]), "a\"0e99");
    EXPECT_EQ(a[8].GetDouble(), 5e-324);
    EXPECT_EQ(a[9].GetDouble(), 0.0);
    // Errors keep their place in the text.
    auto bad = parse_json("[0e-30, x]");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().display().find("column 9"), std::string::npos) << bad.error().display();
    // What follows a number does not join it once rewritten.
    for (const char* glued : {"[0e2e-0000091]", "[0e2.5]", "[-0.00e1e-400]"}) {
        auto r = parse_json(glued);
        EXPECT_FALSE(r) << glued;
    }

    // Beyond the largest double is too big, as 1e309 always was; alone, rapidjson
    // reads 1.8e308 as NaN and 99e307 as -3e-308.
    for (const char* big : {"1.8e308", "-99e307", "9909700000000000e300", "2e308"}) {
        auto r = parse_json(std::string("[1, ") + big + "]");
        ASSERT_FALSE(r) << big;
        EXPECT_NE(r.error().display().find("Number too big"), std::string::npos) << r.error().display();
        EXPECT_NE(r.error().display().find("column 5"), std::string::npos) << r.error().display();
    }
    auto largest = parse_json("[1.7976931348623157e308, -1.7e308]");
    ASSERT_TRUE(largest);
    EXPECT_EQ((*largest)[0].GetDouble(), 1.7976931348623157e308);
    EXPECT_EQ((*largest)[1].GetDouble(), -1.7e308);

    std::string in_place = R"({"a":0E-30,"b":"0e5"})";
    EXPECT_TRUE(rewrite_extreme_numbers(in_place.data(), in_place.size()));
    EXPECT_EQ(in_place, R"({"a":0.0  ,"b":"0e5"})");
}

// Temporary files of saves that were cut short go; a save still running in a
// live process, and names of other forms, stay.
TEST(JsonFiles, StaleTemporariesOfEndedSavesAreRemoved) {
    test::TempDir dir;
    const std::string own = std::to_string(::getpid());
    const std::pair<std::string, bool> names[] = {
        {"settings.json.999999999.0.tmp", false}, // no such process
        {"covers.jpg.999999998.12.tmp", false},
        {"settings.json." + own + ".3.tmp", true}, // this process, still saving
        {"settings.json.1.4.tmp", true},           // a live process
        {"notes.tmp", true},
        {"a.b.tmp", true},
        {"settings.json", true},
    };
    for (const auto& [name, kept] : names)
        test::write_file(dir / name, "x");
    // Unchanged for more than an hour: gone whoever wrote it.
    test::write_file(dir / "old.json.1.5.tmp", "x");
    std::filesystem::last_write_time(dir / "old.json.1.5.tmp",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    remove_stale_temporaries(dir.path());
    for (const auto& [name, kept] : names)
        EXPECT_EQ(std::filesystem::exists(dir / name), kept) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "old.json.1.5.tmp"));
}

// A FIFO, a device or a folder in a data file's place reads as unreadable at once
// (a FIFO would otherwise block the reader until some writer came); uploads are
// read whole only up to their cap.
TEST(JsonFiles, OnlyRegularFilesAreRead) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    for (const auto& path : {dir / "fifo", dir / "folder", std::filesystem::path("/dev/zero")}) {
        auto text = read_text_file(path);
        ASSERT_FALSE(text) << path;
        EXPECT_NE(text.error().display().find("non e' un file regolare"), std::string::npos) << path;
        EXPECT_FALSE(read_whole_file(path, 1 << 20)) << path;
    }
    test::write_file(dir / "ten", "0123456789");
    auto whole = read_whole_file(dir / "ten", 10);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "0123456789");
    auto over = read_whole_file(dir / "ten", 9);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().display().find("file troppo grande"), std::string::npos);
}

TEST(Utf8, ValidityAcrossTheAsciiFastPath) {
    // The check runs eight ASCII bytes at a time: a bad byte or a sequence cut short
    // must be seen wherever it falls relative to those words.
    const std::string ascii = "abcdefghijklmnop"; // two whole words
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {ascii, true},
        {ascii + "\xC3\xA8", true},
        {"abc\xC3\xA8" + ascii + "\xF0\x9F\x8E\xB5", true},
        {ascii + "\xFF", false},
        {"abcdefg\xC3", false},                  // cut at the end of the first word
        {"abcdefg\xC3\xA8" + ascii, true},       // straddles the first word
        {ascii + "\xED\xA0\x80" + ascii, false}, // a surrogate
        {ascii + "\xC0\xAF", false},             // an overlong form
        {std::string(7, 'a') + "\x80" + ascii, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(JsonWriter, PrettyFormIsTwoSpacesWithNonAsciiAsIs) {
    JsonPrettyOut out;
    out.begin_object();
    out.member("title", "Perché");
    out.key("list").begin_array().value(1).value(true).end_array();
    out.key("empty").begin_array().end_array();
    out.member("none", std::optional<std::string>{});
    out.end_object();
    EXPECT_EQ(out.take(), "{\n  \"title\": \"Perché\",\n  \"list\": [\n    1,\n    true\n  ],\n"
                          "  \"empty\": [],\n  \"none\": null\n}");
}

TEST(JsonWriter, NeverFailsOnBadTextOrNumbers) {
    JsonOut out;
    out.begin_array();
    out.value(std::string_view("a\xff"
                               "b"));
    out.value(std::nan(""));
    out.value(INFINITY);
    out.value(2.5);
    out.value(44100.0);
    out.value_f32(0.8f);
    out.value_f32(1.0f);
    out.end_array();
    EXPECT_EQ(out.take(), "[\"a\xEF\xBF\xBD"
                          "b\",null,null,2.5,44100.0,0.8,1.0]");
}

// A document of megabytes grows from the heap into a mapping and then moves that
// mapping; every byte must come through each move, whatever capacity it began with.
TEST(JsonWriter, LargeDocumentsKeepEveryByteAsTheyGrow) {
    for (std::size_t capacity : {std::size_t{0}, std::size_t{3} << 20}) {
        JsonOut out(capacity);
        std::string expected = "[";
        out.begin_array();
        for (int i = 0; i < 500000; ++i) {
            std::string item = "v" + std::to_string(i);
            out.value(item);
            expected += (i ? ",\"" : "\"") + item + "\"";
        }
        out.end_array();
        expected += "]";
        ASSERT_GT(expected.size(), std::size_t{4} << 20);
        EXPECT_EQ(out.view(), expected) << capacity;
        EXPECT_EQ(out.take(), expected) << capacity;
    }
}

TEST(JsonFiles, WholeFileBuffersEndWithANul) {
    test::TempDir dir;
    std::string big(3 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4099)
        big[i] = static_cast<char>('a' + i % 26);
    struct {
        std::filesystem::path path;
        std::optional<std::string> text; // nullopt: written by the system
    } cases[] = {
        {dir / "empty.json", ""},
        {dir / "small.json", "{\"a\":1}"},
        {dir / "big.json", big},
        {"/proc/self/status", std::nullopt}, // reports a length of 0 but has content
    };
    for (const auto& c : cases) {
        if (c.text) test::write_file(c.path, *c.text);
        auto got = read_file_buffer(c.path);
        ASSERT_TRUE(got) << c.path;
        std::string_view text(got->data.get(), got->size);
        if (c.text)
            EXPECT_EQ(text, *c.text) << c.path;
        else
            EXPECT_TRUE(text.starts_with("Name:")) << text.substr(0, 40);
        EXPECT_EQ(got->data.get()[got->size], '\0') << c.path;
    }
    EXPECT_FALSE(read_file_buffer(dir / "missing.json"));
}

TEST(JsonWriter, ScriptFormEscapesLineSeparators) {
    EXPECT_EQ(json_for_script("\"a\xE2\x80\xA8"
                              "b\xE2\x80\xA9\""),
              "\"a\\u2028b\\u2029\"");
}

TEST(JsonFiles, AtomicWriteKeepsTheOldFileOnFailureAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    auto folder = dir / "nested/deeper";
    auto target = folder / "scan_cache.json";
    EXPECT_NE(unique_temp_path(target), unique_temp_path(target));
    EXPECT_EQ(unique_temp_path(target).parent_path(), folder);

    ASSERT_TRUE(write_file_atomic(target, "{\"v\": 1}"));
    EXPECT_EQ(test::read_file(target), "{\"v\": 1}");
    EXPECT_EQ(test::folder_entries(folder), std::vector<std::string>{"scan_cache.json"});

    // The disk fills up in the middle of the write: the old content stays whole.
    {
        test::FileSizeLimit full(3);
        auto r = write_file_atomic(target, "{\"v\": 2222}");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<AppError::Io>());
    }
    EXPECT_EQ(test::read_file(target), "{\"v\": 1}");
    EXPECT_EQ(test::folder_entries(folder), std::vector<std::string>{"scan_cache.json"});

    // A rename that fails (a folder in the way) removes the temporary file too.
    auto blocked = folder / "blocked.json";
    std::filesystem::create_directories(blocked / "inside");
    ASSERT_FALSE(write_file_atomic(blocked, "{}"));
    EXPECT_EQ(test::folder_entries(folder), (std::vector<std::string>{"blocked.json", "scan_cache.json"}));

    ASSERT_TRUE(write_file_atomic(target, "{\"v\": 3}"));
    EXPECT_EQ(test::read_file(target), "{\"v\": 3}");
}

TEST(JsonFiles, ParentFoldersFollowTheUmask) {
    test::TempDir dir;
    mode_t old = ::umask(022);
    ASSERT_TRUE(write_file_atomic(dir / "a/b/settings.json", "{}"));
    ::umask(old);
    auto perms = std::filesystem::status(dir / "a/b").permissions();
    EXPECT_EQ(perms, std::filesystem::perms(0755));
}

} // namespace
} // namespace cadenza
