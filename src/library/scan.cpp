#include "library/scan.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "library/audio_format.hpp"
#include "library/cache.hpp"
#include "library/metadata.hpp"
#include "track/track_id.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

// One audio file found by the walk (by its name; its content is looked at when it
// is read).
struct Found {
    std::string rel; // path below the root, as the file system spells it
    uint64_t mtime;
    uint64_t size;
};

uint64_t mtime_secs(const struct stat& st) {
    return st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
}

// Reads one directory of the walk: audio files go to `found`, sub-folders to
// `pending`. Symbolic links are never followed and whatever cannot be read
// (permission denied, vanished entries) is skipped. The directory is closed before
// its sub-folders are read, so any depth needs one descriptor.
void read_dir(const fs::path& root, const std::string& rel, std::vector<Found>& found,
              std::vector<std::string>& pending) {
    fs::path dir_path = rel.empty() ? root : root / rel;
    int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW));
    if (dfd < 0) return;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        ::close(dfd);
        return;
    }
    std::string prefix = rel.empty() ? std::string() : rel + '/';
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_LNK) continue;
        if (type == DT_DIR) {
            pending.push_back(prefix + std::string(name));
            continue;
        }
        if (type != DT_REG && type != DT_UNKNOWN) continue;
        if (type == DT_REG && !has_audio_extension(name)) continue;
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            pending.push_back(prefix + std::string(name));
            continue;
        }
        if (!S_ISREG(st.st_mode) || !has_audio_extension(name)) continue;
        found.push_back({prefix + std::string(name), mtime_secs(st), static_cast<uint64_t>(st.st_size)});
    }
    ::closedir(dir);
}

// Depth-first walk of the tree below `rel`.
void walk_tree(const fs::path& root, std::string rel, std::vector<Found>& found, ScanMeter& meter) {
    std::vector<std::string> pending{std::move(rel)};
    while (!pending.empty()) {
        std::string next = std::move(pending.back());
        pending.pop_back();
        const std::size_t before = found.size();
        read_dir(root, next, found, pending);
        if (found.size() > before) meter.add_found(found.size() - before);
    }
}

// The walk of the whole folder: the root is read here and its sub-folders are walked
// on the parallel pool, a tree per task (libraries are usually one folder per
// artist, so the trees are many and small).
std::vector<Found> walk(Pools& pools, const fs::path& root, ScanMeter& meter) {
    std::vector<Found> found;
    std::vector<std::string> subdirs;
    read_dir(root, "", found, subdirs);
    meter.add_found(found.size());
    std::vector<std::vector<Found>> trees(subdirs.size());
    parallel_for(pools, subdirs.size(),
                 [&](std::size_t i) { walk_tree(root, std::move(subdirs[i]), trees[i], meter); });
    std::size_t total = found.size();
    for (const auto& t : trees)
        total += t.size();
    found.reserve(total);
    for (auto& t : trees)
        std::move(t.begin(), t.end(), std::back_inserter(found));
    return found;
}

struct LoadedCache {
    ScanCache cache;
    bool readable = false; // the file existed and was a valid cache
};

LoadedCache read_cache(const fs::path& path) {
    auto text = read_file_buffer(path);
    if (!text || text->size == 0) return {};
    auto cache = parse_scan_cache_in_place(text->data.get(), text->size);
    if (!cache) {
        log::warn("cache della scansione illeggibile, si riparte da zero: {}", cache.error().display());
        return {};
    }
    return {std::move(*cache), true};
}

} // namespace

std::string title_sort_key(std::string_view title) {
    std::string key;
    key.reserve(title.size());
    for (size_t i = 0; i < title.size();) {
        auto byte = static_cast<unsigned char>(title[i]);
        if (byte < 0x80) {
            key += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
            ++i;
            continue;
        }
        // Outside ASCII, full lower-casing in the root locale equals the simple
        // per-character mapping except for two characters: U+0130 (which becomes
        // two) and U+03A3 (final or medial sigma by context). A title holding
        // either, or an invalid sequence, goes through ICU whole.
        UChar32 c;
        int32_t at = static_cast<int32_t>(i);
        U8_NEXT(title.data(), at, static_cast<int32_t>(title.size()), c);
        if (c < 0 || c == 0x130 || c == 0x3A3) {
            icu::UnicodeString u = icu::UnicodeString::fromUTF8(
                icu::StringPiece(title.data(), static_cast<int32_t>(title.size())));
            u.toLower(icu::Locale::getRoot());
            key.clear();
            u.toUTF8String(key);
            return key;
        }
        char buf[U8_MAX_LENGTH];
        int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, u_tolower(c));
        key.append(buf, static_cast<size_t>(len));
        i = static_cast<size_t>(at);
    }
    return key;
}

std::vector<TrackDto> scan(Pools& pools, const fs::path& root, const fs::path& cache_path,
                           const fs::path& covers_dir, ScanStats* stats,
                           const std::function<void(std::vector<TrackDto>&)>& publish,
                           const ScanProgressReport* progress) {
    using Clock = std::chrono::steady_clock;
    auto lap = [t = Clock::now()]() mutable {
        auto now = Clock::now();
        double ms = std::chrono::duration<double, std::milli>(now - t).count();
        t = now;
        return ms;
    };
    ScanStats st;
    ScanMeter meter(progress);
    // The folder is walked while the old cache is parsed here: the cache's records
    // are allocated on this thread, so the records built from them later on this
    // thread reuse their memory once they are freed.
    auto walked =
        std::async(std::launch::async, [&pools, &root, &meter] { return walk(pools, root, meter); });
    LoadedCache old = read_cache(cache_path);
    std::vector<Found> found = walked.get();
    st.walk_ms = lap();

    ScanCache fresh;
    fresh.entries.reserve(found.size());
    struct Miss {
        std::string id;
        const Found* file;
    };
    std::vector<Miss> misses;
    using Node = decltype(old.cache.entries)::node_type;
    struct Check {
        Node node;
        const Found* file;
    };
    std::vector<Check> checks;
    std::size_t reused = 0;
    for (const auto& f : found) {
        std::string id = track_id_for_path(f.rel);
        auto it = old.cache.entries.find(id);
        if (it != old.cache.entries.end() && it->second.mtime == f.mtime && it->second.size == f.size) {
            // Moved, not copied: the old cache is not needed afterwards, and what
            // remains of it tells whether anything was dropped.
            auto node = old.cache.entries.extract(it);
            if (!node.mapped().format) {
                checks.push_back({std::move(node), &f});
                continue;
            }
            fresh.entries.insert(std::move(node));
            ++reused;
        } else {
            misses.push_back({std::move(id), &f});
        }
    }

    // Records of a cache written when only ".mp3" names were taken, and all read as
    // MP3: still right for a file whose content is MP3 indeed, which costs a look at
    // its first bytes once; any other content is read again as what it is.
    std::vector<AudioFormat> checked(checks.size(), AudioFormat::Unknown);
    parallel_for(pools, checks.size(),
                 [&](std::size_t i) { checked[i] = detect_audio_format(root / checks[i].file->rel); });
    const std::size_t upgraded = checks.size();
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (checked[i] == AudioFormat::Mp3) {
            checks[i].node.mapped().format = AudioFormat::Mp3;
            fresh.entries.insert(std::move(checks[i].node));
            ++reused;
        } else {
            misses.push_back({std::move(checks[i].node.key()), checks[i].file});
        }
    }
    checks.clear();

    meter.add_read(reused);

    std::vector<CacheEntry> extracted(misses.size());
    // Set for the files whose content is no audio this program reads, whatever
    // their name says: they are left out of the library and the cache.
    std::vector<char> left_out(misses.size(), 0);
    parallel_for(pools, misses.size(), [&](std::size_t i) {
        const Miss& m = misses[i];
        fs::path file = root / m.file->rel;
        ExtractedTrack got = extract_with_format(file, m.id, covers_dir);
        if (got.format == AudioFormat::Unknown) {
            log::info("file escluso dalla libreria, il contenuto non e' audio riconosciuto: {}",
                      lossy_utf8(file.native()));
            left_out[i] = 1;
            meter.add_read(1);
            return;
        }
        CacheEntry e;
        e.track = std::move(got.track);
        e.format = got.format;
        struct stat st;
        if (::stat(file.c_str(), &st) == 0) {
            e.mtime = mtime_secs(st);
            e.size = static_cast<uint64_t>(st.st_size);
        }
        extracted[i] = std::move(e);
        meter.add_read(1);
    });
    meter.finish();
    std::size_t left = 0;
    for (std::size_t i = 0; i < misses.size(); ++i) {
        if (left_out[i]) {
            ++left;
            continue;
        }
        fresh.entries.insert_or_assign(std::move(misses[i].id), std::move(extracted[i]));
    }
    st.extract_ms = lap();

    // Nothing extracted and nothing left over: the new cache equals the old one, and
    // the file already says so.
    const bool unchanged =
        old.readable && misses.size() == left && old.cache.entries.empty() && upgraded == 0;
    st.files = found.size();
    st.reused = reused;
    st.extracted = misses.size() - left;
    st.left_out = left;
    st.cache_written = !unchanged;

    // The cache is saved on another thread while the tracks are sorted here. Both
    // only read `fresh` until the cache's text is built; the records are then moved
    // out and published while the file is still being written.
    std::promise<void> text_built;
    std::future<void> saved;
    if (!unchanged) {
        saved = std::async(std::launch::async, [&cache_path, &fresh, &st, &text_built] {
            const auto start = Clock::now();
            // The scan waits for this signal, so it is given however the save ends,
            // an exception included (which saved.get() then passes on).
            struct Signal {
                std::promise<void>& promise;
                bool given = false;
                void operator()() {
                    if (!given) promise.set_value();
                    given = true;
                }
                ~Signal() { (*this)(); }
            } signal{text_built};
            {
                // Two scans at once must not write the same temporary file together.
                static std::mutex save_mutex;
                std::lock_guard lock(save_mutex);
                if (auto r = save_scan_cache(cache_path, fresh, std::ref(signal)); !r)
                    log::warn("impossibile salvare la cache della scansione: {}", r.error().display());
            }
            st.save_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        });
    }

    std::vector<TrackDto*> tracks;
    tracks.reserve(fresh.entries.size());
    for (auto& [id, entry] : fresh.entries)
        tracks.push_back(&entry.track);
    std::vector<std::string> keys;
    keys.reserve(tracks.size());
    for (const auto* t : tracks)
        keys.push_back(title_sort_key(t->title));
    std::vector<std::size_t> order(tracks.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    st.sort_ms = lap();
    if (saved.valid()) text_built.get_future().wait();
    std::vector<TrackDto> sorted;
    sorted.reserve(tracks.size());
    for (std::size_t i : order)
        sorted.push_back(std::move(*tracks[i]));
    if (publish) {
        // Nothing reads the cache's records any more: freed now, their memory takes
        // what publish builds instead of fresh pages.
        tracks = {};
        keys = {};
        fresh.entries = {};
        old.cache.entries = {};
        found = {};
        publish(sorted);
    }
    if (saved.valid()) saved.get();
    if (stats) *stats = st;
    return sorted;
}

} // namespace cadenza
