// How the player's entries are shown to the system's media controls.
#include "app/media_session.hpp"

#include <gtest/gtest.h>

using namespace cadenza;

namespace {

// Each row gives an artist line and the names expected from it, in order. Text in brackets is
// dropped, so "A (with B) & C" gives A and C, and a line holding just a separator gives no names.
TEST(MediaSession, SplitsArtistsAsThePageDoes) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    };
    for (const Case& c : {
             Case{"", {}},
             Case{"Anna", {"Anna"}},
             Case{"A & B (feat. C)", {"A", "B"}},
             Case{"A, B; C/D \xc2\xb7 E", {"A", "B", "C", "D", "E"}},
             Case{"A featuring B", {"A", "B"}},
             Case{"A feat. B", {"A", ". B"}},
             Case{"A ft.B", {"A", "B"}},
             Case{"A vs B", {"A", "B"}},
             Case{"Vsevolod & Aftab", {"Vsevolod", "Aftab"}},
             Case{"A (with B) & C", {"A", "C"}},
             Case{" & ", {}},
         }) {
        EXPECT_EQ(split_artists(c.text), c.names) << c.text;
    }
}

// An absolute path becomes a file address with its bytes percent-encoded: the two UTF-8 bytes of é
// become %C3%A9. A web address passes unchanged, while a relative or empty path gives an empty
// string.
TEST(MediaSession, CoverAddresses) {
    EXPECT_EQ(cover_url("/data/covers/a b%.png"), "file:///data/covers/a%20b%25.png");
    EXPECT_EQ(cover_url("/x/caf\xc3\xa9.jpg"), "file:///x/caf%C3%A9.jpg");
    EXPECT_EQ(cover_url("https://music.example/c/1.jpg"), "https://music.example/c/1.jpg");
    EXPECT_EQ(cover_url("relative.png"), "");
    EXPECT_EQ(cover_url(""), "");
}

} // namespace
