#include "track/track_id.hpp"

#include <gtest/gtest.h>

#include <set>

namespace cadenza {
namespace {

TEST(TrackId, PlainPathsAreTheirOwnIdsOthersAreEscapedAndComeBack) {
    const std::pair<std::string, std::string> cases[] = {
        // Valid UTF-8 without a backslash: the id of every earlier scan, unchanged.
        {"Artista/Album/01 Canzone.mp3", "Artista/Album/01 Canzone.mp3"},
        {"caf\xC3\xA9/100% x.mp3", "caf\xC3\xA9/100% x.mp3"},
        {"\xF0\x9F\x8E\xB5.mp3", "\xF0\x9F\x8E\xB5.mp3"},
        // A backslash is an ordinary character of a name, not a folder separator.
        {"back\\slash.mp3", "back\\\\slash.mp3"},
        {"a\\\\b/c.mp3", "a\\\\\\\\b/c.mp3"},
        // Bytes that are not UTF-8: Latin-1, a cut sequence, an overlong form, a
        // surrogate, the text "\xe9" itself next to the byte.
        {"caf\xE9.mp3", "caf\\xe9.mp3"},
        {"caf\xE8.mp3", "caf\\xe8.mp3"},
        {"dir\xFF/\xC3.mp3", "dir\\xff/\\xc3.mp3"},
        {"\xC0\xAF.mp3", "\\xc0\\xaf.mp3"},
        {"\xED\xA0\x80.mp3", "\\xed\\xa0\\x80.mp3"},
        {"x\\xe9\xE9.mp3", "x\\\\xe9\\xe9.mp3"},
        {"\xE9\xC3\xA9.mp3", "\\xe9\xC3\xA9.mp3"},
    };
    std::set<std::string> ids;
    for (const auto& [path, id] : cases) {
        EXPECT_EQ(track_id_for_path(path), id) << path;
        EXPECT_EQ(track_path_for_id(id), path) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), std::size(cases)) << "two paths share an id";
}

TEST(TrackId, EscapesItNeverWritesNameNoFile) {
    for (const char* id : {"a\\", "a\\b.mp3", "a\\x", "a\\xe", "a\\xE9.mp3", "a\\xg0.mp3",
                           // Bytes that needed no escape: a second id for "A.mp3" and
                           // for "café.mp3".
                           "\\x41.mp3", "caf\\xc3\\xa9.mp3"})
        EXPECT_EQ(track_path_for_id(id), std::nullopt) << id;
}

} // namespace
} // namespace cadenza
