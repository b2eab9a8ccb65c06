/*
 * Checks that a track id resolves to a path only while a root is set and only below that root.
 */
#include "core/library_state.hpp"

#include "support/temp.hpp"

#include <gtest/gtest.h>

namespace cadenza {
namespace {

TEST(LibraryState, TrackPathsStayBelowTheRoot) {
    LibraryState state;
    EXPECT_FALSE(track_abs_path(state, "a.mp3")); // no device scan yet
    replace_library(state, std::filesystem::path("/music"), {TrackDto{.id = "A/b.mp3", .title = "b"}});
    EXPECT_EQ(track_abs_path(state, "A/b.mp3"), std::filesystem::path("/music/A/b.mp3"));
    EXPECT_EQ(track_abs_path(state, "not-scanned.mp3"), std::filesystem::path("/music/not-scanned.mp3"));
    // Appending an absolute path would replace the root, and "A/../../x.mp3" climbs from /music/A
    // to /x.mp3.
    for (const char* bad : {"/etc/passwd", "../x.mp3", "A/../../x.mp3", ""}) {
        EXPECT_FALSE(track_abs_path(state, bad)) << bad;
    }
    EXPECT_EQ(find_track(state, "A/b.mp3")->title, "b");
    // With no root, the id that resolved above must stop resolving.
    replace_library(state, std::nullopt, {});
    EXPECT_FALSE(track_abs_path(state, "A/b.mp3"));
    EXPECT_FALSE(find_track(state, "A/b.mp3"));
}

} // namespace
} // namespace cadenza
