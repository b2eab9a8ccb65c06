/*
 * Covers two things: the places of the data and cache files, which follow the environment, and the
 * library state, which turns track ids into paths below its root. The path getters read variables
 * that each test sets for itself, and the library tests use a state of their own, so the tests
 * share nothing through these objects.
 */
#include "paths.hpp"
#include "state.hpp"

#include "support/temp.hpp"

#include <gtest/gtest.h>

namespace cadenza {
namespace {

TEST(Paths, FollowXdgAndFallBackToHome) {
    test::ScopedEnv data("XDG_DATA_HOME", "/x/data");
    test::ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
    test::ScopedEnv home("HOME", "/home/anna");
    EXPECT_EQ(*settings_path(), "/x/data/com.cadenza.app/settings.json");
    EXPECT_EQ(*playlists_path(), "/x/data/com.cadenza.app/playlists.json");
    EXPECT_EQ(*scan_cache_path(), "/x/data/com.cadenza.app/scan_cache.json");
    EXPECT_EQ(*lyrics_cache_path(), "/x/data/com.cadenza.app/lyrics_cache.json");
    EXPECT_EQ(*covers_dir(), "/x/data/com.cadenza.app/covers");
    EXPECT_EQ(*profile_audio_cache_dir(), "/x/cache/com.cadenza.app/profile_audio");

    // From here HOME decides the data folder, as no XDG value is left for it.
    test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    // Must not appear in the result: a relative base is passed over in favour of HOME.
    test::ScopedEnv relative_cache("XDG_CACHE_HOME", "relative/ignored");
    EXPECT_EQ(*data_dir(), "/home/anna/.local/share/com.cadenza.app");
    EXPECT_EQ(*cache_dir(), "/home/anna/.cache/com.cadenza.app");
}

TEST(Paths, CreateNothing) {
    test::TempAppDirs dirs;
    ASSERT_TRUE(covers_dir());
    ASSERT_TRUE(profile_audio_cache_dir());
    EXPECT_FALSE(std::filesystem::exists(dirs.data_dir()));
    EXPECT_FALSE(std::filesystem::exists(dirs.cache_dir()));
}

TEST(LibraryState, TrackPathsStayBelowTheRoot) {
    LibraryState state;
    EXPECT_FALSE(track_abs_path(state, "a.mp3")); // no device scan yet
    replace_library(state, std::filesystem::path("/music"), {TrackDto{.id = "A/b.mp3", .title = "b"}});
    EXPECT_EQ(track_abs_path(state, "A/b.mp3"), std::filesystem::path("/music/A/b.mp3"));
    // An id absent from the library still resolves, since only its form and the root matter.
    EXPECT_EQ(track_abs_path(state, "not-scanned.mp3"), std::filesystem::path("/music/not-scanned.mp3"));
    for (const char* bad : {"/etc/passwd", "../x.mp3", "A/../../x.mp3", ""}) {
        EXPECT_FALSE(track_abs_path(state, bad)) << bad;
    }
    EXPECT_EQ(find_track(state, "A/b.mp3")->title, "b");
    // Replacing the library drops the old tracks along with the root, so both lookups fail.
    replace_library(state, std::nullopt, {});
    EXPECT_FALSE(track_abs_path(state, "A/b.mp3"));
    EXPECT_FALSE(find_track(state, "A/b.mp3"));
}

} // namespace
} // namespace cadenza
