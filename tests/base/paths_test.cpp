/*
 * Checks where the data and cache files are placed for given environment variables, and that
 * asking for a path leaves the disk untouched.
 */
#include "base/paths.hpp"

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

    // Without XDG_DATA_HOME the base becomes .local/share below HOME.
    test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    // A relative value counts as unset, so the cache falls back to .cache below HOME instead of
    // depending on the working folder.
    test::ScopedEnv relative_cache("XDG_CACHE_HOME", "relative/ignored");
    EXPECT_EQ(*data_dir(), "/home/anna/.local/share/com.cadenza.app");
    EXPECT_EQ(*cache_dir(), "/home/anna/.cache/com.cadenza.app");
}

// The folders are looked for only after both calls succeeded, so a getter that made its folder
// would fail here.
TEST(Paths, CreateNothing) {
    test::TempAppDirs dirs;
    ASSERT_TRUE(covers_dir());
    ASSERT_TRUE(profile_audio_cache_dir());
    EXPECT_FALSE(std::filesystem::exists(dirs.data_dir()));
    EXPECT_FALSE(std::filesystem::exists(dirs.cache_dir()));
}

} // namespace
} // namespace cadenza
