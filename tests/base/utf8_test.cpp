// Cutting text from tags to a size: never inside a character.

#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace cadenza {
namespace {

TEST(Utf8, CutStopsBeforeASplitCharacter) {
    const struct {
        std::string text;
        std::size_t max;
        std::string kept;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"aè", 2, "a"}, // è is two bytes
        {"aè", 3, "aè"},
        {"€uro", 2, ""},               // € is three bytes
        {"a\xF0\x9F\x8E\xB5", 4, "a"}, // a four-byte note
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        auto text = c.text;
        cut_utf8(text, c.max);
        EXPECT_EQ(text, c.kept) << c.text << " to " << c.max;
        EXPECT_TRUE(is_valid_utf8(text));
    }
}

} // namespace
} // namespace cadenza
