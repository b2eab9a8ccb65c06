// The file side of the asset protocol: what the page may load from the covers
// folder. The whole road through the webview is covered by the window tests.
#include "platform/linux/assets.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace cadenza;
using cadenza::test::TempDir;
using cadenza::test::write_file;

namespace {

// The PNG signature and some filler are enough, because the content type is taken from the leading
// bytes and the image is not decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";

// Files inside and outside the covers folder hold the same bytes, so a refusal can only come from
// where a file lies, not from what it contains.
struct CoversFixture : ::testing::Test {
    TempDir root;
    fs::path covers = root / "covers";
    void SetUp() override {
        fs::create_directories(covers / "sub");
        fs::create_directories(root / "covers2");
        write_file(covers / "a.png", kPng);
        write_file(covers / "sub" / "b.png", kPng);
        write_file(root / "secret.png", kPng);
        write_file(root / "covers2" / "c.png", kPng);
    }
};

TEST_F(CoversFixture, ServesFilesBeneathTheFolderOnly) {
    // Two links lead out of the folder, one absolute and one relative, and a third stays inside;
    // the directory link makes a path that looks nested but ends outside. Scope is thus judged by
    // where a path really leads.
    fs::create_symlink(root / "secret.png", covers / "abs-out.png");
    fs::create_symlink("../secret.png", covers / "rel-out.png");
    fs::create_symlink("sub/b.png", covers / "in.png");
    fs::create_directory_symlink(root.path(), covers / "dir-out");
    // A plain blocking open of a FIFO without a writer would hang, so this entry also shows that
    // read_asset comes back.
    ASSERT_EQ(::mkfifo((covers / "fifo").c_str(), 0600), 0);

    struct Case {
        fs::path requested;
        std::optional<AssetRefusal> refusal; // nothing: served
    };
    // The two refusals draw a line: whatever resolves outside the folder, and the folder itself,
    // is OutsideScope, while a name inside it that is missing or is not a regular file is
    // NotFound.
    const Case cases[] = {
        {covers / "a.png", {}},
        {covers / "sub" / "b.png", {}},
        {covers / "sub" / ".." / "a.png", {}}, // `..` that stays inside
        {covers / "in.png", {}},
        {covers.string() + "//a.png", {}},
        {root / "secret.png", AssetRefusal::OutsideScope},
        {root / "covers2" / "c.png", AssetRefusal::OutsideScope}, // shares the folder's name as a prefix
        {covers / ".." / "secret.png", AssetRefusal::OutsideScope},
        {covers / "sub" / ".." / ".." / "covers2" / "c.png", AssetRefusal::OutsideScope},
        {covers / "abs-out.png", AssetRefusal::OutsideScope},
        {covers / "rel-out.png", AssetRefusal::OutsideScope},
        {covers / "dir-out" / "secret.png", AssetRefusal::OutsideScope},
        {"covers/a.png", AssetRefusal::OutsideScope}, // relative
        {covers, AssetRefusal::OutsideScope},         // the folder itself
        {covers / "missing.png", AssetRefusal::NotFound},
        {covers / "sub", AssetRefusal::NotFound},
        {covers / "fifo", AssetRefusal::NotFound},
    };
    for (const auto& c : cases) {
        auto r = read_asset(covers, c.requested);
        if (!c.refusal) {
            ASSERT_TRUE(r) << c.requested;
            EXPECT_EQ(r->bytes, kPng);
            EXPECT_EQ(r->content_type, "image/png");
        } else {
            ASSERT_FALSE(r) << c.requested;
            EXPECT_EQ(r.error(), *c.refusal) << c.requested;
        }
    }
}

TEST_F(CoversFixture, RefusesAFileTooLargeToBeACover) {
    write_file(covers / "big.jpg", "");
    // One byte over the limit, the smallest size that must be refused.
    fs::resize_file(covers / "big.jpg", kMaxAssetBytes + 1); // sparse: nothing is written
    auto r = read_asset(covers, covers / "big.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AssetRefusal::TooLarge);
}

TEST(AssetUrl, PercentDecoding) {
    EXPECT_EQ(percent_decode("%2Fhome%2Fa%20b%2F%C3%A8.jpg").value(), "/home/a b/\xC3\xA8.jpg");
    EXPECT_EQ(percent_decode("plain").value(), "plain");
    // Cut-off escapes, non-hex digits and an encoded NUL, which would end the path early in C file
    // calls.
    for (std::string_view bad : {"%", "%2", "%zz", "a%0", "%00", "x%00y"})
        EXPECT_FALSE(percent_decode(bad)) << bad;
}

TEST(AssetUrl, ImageTypeFromTheFirstBytes) {
    EXPECT_EQ(image_content_type("\xFF\xD8\xFF\xE0rest"), "image/jpeg");
    EXPECT_EQ(image_content_type(kPng), "image/png");
    EXPECT_EQ(image_content_type("GIF89a..."), "image/gif");
    // The length is given because the text contains NUL bytes; without it the view would stop
    // after five bytes, before the WEBP mark.
    EXPECT_EQ(image_content_type(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
    // Unrecognised data, an empty file included, gets the generic type and not a guess.
    EXPECT_EQ(image_content_type("<svg>"), "application/octet-stream");
    EXPECT_EQ(image_content_type(""), "application/octet-stream");
}

} // namespace
