// What `cmake --install` puts on the system for the desktop: the program, its
// desktop entry, its icons and its AppStream description, each where the desktop
// looks for it, each accepted by the desktop's own validators, and naming one
// another consistently.
#include "support/temp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Names the desktop entry, the icons and the metainfo file, and is also expected inside them.
const std::string kId = "com.cadenza.app";

// Runs a shell command; answers its exit status and its output (both streams).
std::pair<int, std::string> run(const std::string& command) {
    std::string output;
    // The redirection is added at the end of the text, so it applies to the last command if
    // several are chained.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, "popen"};
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        output.append(buf, n);
    int status = ::pclose(p);
    // pclose gives a wait status, not an exit code: exit 1 is unpacked to 1, and a shell ended by
    // a signal gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Single quotes keep the shell from splitting or expanding the path, which must hold no single
// quote itself.
std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// The width and height a PNG file declares in its header.
std::pair<uint32_t, uint32_t> png_size(const fs::path& file) {
    std::string bytes = cadenza::test::read_file(file);
    // The 8-byte signature, a 4-byte length and a 4-byte chunk type put the width at 16 and the
    // height at 20, so 24 bytes are needed. Anything else gives 0 by 0, which matches no expected
    // size.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        uint32_t v = 0;
        // Most significant byte first: 00 00 02 00 gives 512. The unsigned cast keeps bytes from
        // 0x80 up from being sign-extended.
        for (std::size_t i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

TEST(Install, PutsTheDesktopFilesInTheUsualPlaces) {
    // Installs under a temporary prefix, so the test leaves the real system directories alone.
    cadenza::test::TempDir stage;
    fs::path build = fs::path(CADENZA_BIN).parent_path();
    auto [status, output] = run("cmake --install " + quoted(build) + " --prefix " + quoted(stage / "usr"));
    // Everything below reads the staged files, so a failed install ends the test here.
    ASSERT_EQ(status, 0) << output;

    fs::path usr = stage / "usr";
    fs::path bin = usr / "bin" / "cadenza";
    ASSERT_TRUE(fs::is_regular_file(bin));
    EXPECT_NE(fs::status(bin).permissions() & fs::perms::owner_exec, fs::perms::none);

    fs::path desktop = usr / "share" / "applications" / (kId + ".desktop");
    auto [desktop_status, desktop_report] = run("desktop-file-validate " + quoted(desktop));
    EXPECT_EQ(desktop_status, 0) << desktop_report;
    // A validator can print remarks and still exit with 0; here even those fail the test.
    EXPECT_EQ(desktop_report, "");
    std::string entry = cadenza::test::read_file(desktop);
    // Searched with a newline on both sides, so each must be a whole line: Exec=cadenza %U
    // followed by another argument would not match.
    for (const std::string& line : std::vector<std::string>{
             "Name=Cadenza", "GenericName=Lettore musicale", "Exec=cadenza %U", "Icon=" + kId,
             "Categories=AudioVideo;Audio;Player;",
             "MimeType=audio/mpeg;audio/flac;audio/ogg;audio/x-vorbis+ogg;audio/x-opus+ogg;audio/mp4;audio/"
             "x-m4a;audio/aac;audio/x-wav;audio/x-aiff;audio/x-wavpack;audio/x-ape;",
             "StartupWMClass=" + kId})
        EXPECT_NE(entry.find("\n" + line + "\n"), std::string::npos) << line;

    fs::path icons = usr / "share" / "icons" / "hicolor";
    EXPECT_TRUE(fs::is_regular_file(icons / "scalable" / "apps" / (kId + ".svg")));
    // Each size has its own folder, 48 giving 48x48, and the image inside must really have that
    // size.
    for (uint32_t size : {16u, 32u, 48u, 64u, 128u, 256u, 512u}) {
        std::string dir = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_EQ(png_size(icons / dir / "apps" / (kId + ".png")), std::make_pair(size, size)) << dir;
    }

    fs::path metainfo = usr / "share" / "metainfo" / (kId + ".metainfo.xml");
    auto [meta_status, meta_report] = run("appstreamcli validate --no-net " + quoted(metainfo));
    EXPECT_EQ(meta_status, 0) << meta_report;
    std::string meta = cadenza::test::read_file(metainfo);
    EXPECT_NE(meta.find("<id>" + kId + "</id>"), std::string::npos);
    // Ties the description to the desktop entry checked above, by its file name.
    EXPECT_NE(meta.find("<launchable type=\"desktop-id\">" + kId + ".desktop</launchable>"),
              std::string::npos);
    EXPECT_EQ(meta.find('@'), std::string::npos) << "a placeholder was left unfilled";
}

} // namespace
