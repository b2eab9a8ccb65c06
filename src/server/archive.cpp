/*
 * Finds the audio file in a folder whose title and artist best fit a query. best_match cuts the
 * query into words, brings the index up to date through refresh, then scores the entries with the
 * same word splitting. The index lives with the caller between searches, and its lock is held
 * through both refresh and scoring.
 */
#include "server/archive.hpp"

#include "library/metadata.hpp"

#include <algorithm>
#include <set>

namespace cadenza::server {

namespace fs = std::filesystem;

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) out.push_back(std::move(word));
        word.clear();
    };
    // Read as unsigned char so that bytes from 0x80 up compare as such; they count as letters,
    // which keeps UTF-8 characters whole. "Don't Stop" gives "don", "t" and "stop".
    for (unsigned char c : text) {
        if (c >= 'A' && c <= 'Z') {
            word.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) {
            word.push_back(static_cast<char>(c));
        } else {
            flush();
        }
    }
    flush();
    return out;
}

namespace {

void refresh(ArchiveIndex& index, const fs::path& folder, const fs::path& covers) {
    std::set<std::string> seen;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (it->is_symlink(fe) || !it->is_regular_file(fe)) continue;
        const auto name = it->path().filename().string();
        if (!has_audio_extension(name) || name.front() == '.') continue;
        const auto key = it->path().string();
        const auto size = static_cast<int64_t>(it->file_size(fe));
        // Counted from the file clock's own epoch, so the value serves only to be compared with an
        // earlier one.
        const auto mtime =
            std::chrono::duration_cast<std::chrono::milliseconds>(it->last_write_time(fe).time_since_epoch())
                .count();
        // Must come before the unchanged check, or the final sweep would drop the files that were
        // not read again.
        seen.insert(key);
        auto found = index.entries.find(key);
        if (found != index.entries.end() && found->second.size == size && found->second.mtime == mtime)
            continue;
        const auto read = extract_with_format(it->path(), name, covers);
        // Content that is no audio is never offered, whatever its name.
        if (read.format == AudioFormat::Unknown) {
            index.entries.erase(key);
            continue;
        }
        index.entries[key] = ArchiveEntry{it->path(), read.track.title, read.track.artist, size, mtime};
    }
    std::erase_if(index.entries, [&](const auto& e) { return !seen.count(e.first); });
}

} // namespace

std::optional<ArchiveEntry> best_match(ArchiveIndex& index, const fs::path& folder, const fs::path& covers,
                                       std::string_view query) {
    auto wanted = words_of(query);
    std::sort(wanted.begin(), wanted.end());
    // Repeated words count once: "love love me" asks for two words, not three.
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (wanted.empty()) return std::nullopt;

    std::lock_guard g(index.lock);
    refresh(index, folder, covers);
    const ArchiveEntry* best = nullptr;
    std::size_t best_total = 0, best_title = 0;
    for (const auto& [_, entry] : index.entries) {
        const auto title_words = words_of(entry.title);
        const auto artist_words = words_of(entry.artist);
        std::size_t in_title = 0, total = 0;
        for (const auto& w : wanted) {
            const bool t = std::find(title_words.begin(), title_words.end(), w) != title_words.end();
            const bool a = std::find(artist_words.begin(), artist_words.end(), w) != artist_words.end();
            in_title += t;
            total += t || a;
        }
        // Of three wanted words two must be found: one gives 2 < 3 and is skipped, two give 4 and
        // pass.
        if (total == 0 || total * 2 < wanted.size()) continue;
        // On a full tie the earlier entry stays, which is the first by path, as the map is sorted.
        const bool better =
            !best || total > best_total || (total == best_total && in_title > best_title) ||
            (total == best_total && in_title == best_title && entry.title.size() < best->title.size());
        if (better) {
            best = &entry;
            best_total = total;
            best_title = in_title;
        }
    }
    if (!best) return std::nullopt;
    // Returned as a copy made while the lock is held, since a later refresh may erase the entry.
    return *best;
}

} // namespace cadenza::server
