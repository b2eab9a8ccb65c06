#pragma once
// The folder of tagged audio files searched by a server-side fetch (every format
// the library reads: taken by extension, kept when their content is audio): an
// index of their titles and artists, refreshed at every search (only new or
// changed files are read again), and the search by the words of a query.
//
// Threads: the index has its own lock; one search reads the folder at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cadenza::server {

struct ArchiveEntry {
    std::filesystem::path path;
    std::string title;
    std::string artist;
    int64_t size = 0;
    int64_t mtime = 0;
};

struct ArchiveIndex {
    std::mutex lock;
    std::map<std::string, ArchiveEntry> entries; // by path
};

// Lower-case words of a text: runs of letters and digits (ASCII folded to lower
// case; other characters of a word kept as they are).
std::vector<std::string> words_of(std::string_view text);

// The entry matching most of the query's words in its title and artist (at
// least half of them, at least one), preferring title matches, then the
// shorter title. `covers` receives the pictures read on the way.
std::optional<ArchiveEntry> best_match(ArchiveIndex& index, const std::filesystem::path& folder,
                                       const std::filesystem::path& covers, std::string_view query);

} // namespace cadenza::server
