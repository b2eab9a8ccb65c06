#include "server/music.hpp"

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "library/metadata.hpp"
#include "player/ffmpeg_decoder.hpp"

#include <mpg123.h>
#include <sodium.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

namespace cadenza::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdBytes = 16;

// How each format is named in the index's `format` column (a name once written
// stays: stores keep it) and the Content-Type its stream carries. All Ogg audio is
// served as "audio/ogg", the type every browser and player takes for it.
struct FormatRecord {
    AudioFormat format;
    std::string_view key;
    std::string_view content_type;
};
constexpr FormatRecord kFormats[] = {
    {AudioFormat::Mp3, "mp3", "audio/mpeg"},
    {AudioFormat::Flac, "flac", "audio/flac"},
    {AudioFormat::OggVorbis, "ogg-vorbis", "audio/ogg"},
    {AudioFormat::OggOpus, "ogg-opus", "audio/ogg"},
    {AudioFormat::OggFlac, "ogg-flac", "audio/ogg"},
    {AudioFormat::Mp4, "mp4", "audio/mp4"},
    {AudioFormat::Wav, "wav", "audio/wav"},
    {AudioFormat::Aiff, "aiff", "audio/aiff"},
    {AudioFormat::WavPack, "wavpack", "audio/x-wavpack"},
    {AudioFormat::Ape, "ape", "audio/x-ape"},
};

const FormatRecord* record_of(AudioFormat format) {
    for (const auto& r : kFormats)
        if (r.format == format) return &r;
    return nullptr;
}

// The column's value: NULL for Unknown.
std::optional<std::string> format_key(AudioFormat format) {
    if (const auto* r = record_of(format)) return std::string(r->key);
    return std::nullopt;
}

AudioFormat format_of_key(std::string_view key) {
    for (const auto& r : kFormats)
        if (r.key == key) return r.format;
    return AudioFormat::Unknown;
}

// Frames an upload of a format other than MP3 must give before it is kept: a few
// blocks of any codec, the same proof the MP3 check asks of eight frames.
constexpr std::size_t kFramesToDecode = 8192;

std::string hex_of(const unsigned char* bytes, std::size_t n) {
    std::string out(n * 2, '\0');
    sodium_bin2hex(out.data(), out.size() + 1, bytes, n);
    return out;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int64_t mtime_of(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Reads the file's tags and the format its content was read as; the cover, saved
// under DATA/covers, is linked by its public address.
ExtractedTrack describe(Store& store, const fs::path& file, const std::string& id,
                        const std::string& public_url) {
    auto got = extract_with_format(file, id, covers_dir(store));
    auto& dto = got.track;
    if (dto.cover) dto.cover = public_url + "/covers/" + fs::path(*dto.cover).filename().string();
    return got;
}

std::string dto_json(const TrackDto& dto) {
    JsonOut out;
    write_track(out, dto);
    return out.take();
}

Status insert_track(Store& store, int64_t user_id, const TrackDto& dto, AudioFormat format,
                    const std::string& rel_path, int64_t size, int64_t mtime, bool* inserted) {
    Stmt s(store, "INSERT OR IGNORE INTO tracks(user_id, id, rel_path, size, mtime, sort_key, dto, format) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, user_id).bind(2, dto.id).bind(3, rel_path).bind(4, size).bind(5, mtime);
    s.bind(6, lower_ascii(dto.title)).bind(7, dto_json(dto)).bind(8, format_key(format));
    if (auto st = s.run(); !st) return st;
    if (inserted) *inserted = changes(store) > 0;
    return {};
}

// Whether `inner` lies inside `folder` once both are resolved.
bool is_inside(const fs::path& folder, const fs::path& inner) {
    std::error_code ec;
    const auto root = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const auto target = fs::weakly_canonical(inner, ec);
    if (ec) return false;
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (t == target.end() || *r != *t) return false;
    }
    return t != target.end();
}

// Moves `from` to `folder/name` without replacing an existing file: "name (2).mp3"
// and so on when taken. Answers the path used.
std::optional<fs::path> move_into_place(const fs::path& from, const fs::path& folder,
                                        const std::string& name) {
    const fs::path base(name);
    const auto stem = base.stem().string();
    const auto ext = base.extension().string();
    for (int n = 1; n < 1000; ++n) {
        const auto candidate = folder / (n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

fs::path account_folder(const Store& store, const Account& account) {
    return music_root(store) / account.name;
}

std::string content_id(std::string_view bytes) {
    unsigned char out[kIdBytes];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    return hex_of(out, sizeof out);
}

Result<std::string> file_content_id(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(AppError::io("impossibile leggere " + file.string()));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kIdBytes);
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = in.gcount();
        if (n > 0)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(n));
    }
    if (in.bad()) return fail(AppError::io("impossibile leggere " + file.string()));
    unsigned char out[kIdBytes];
    crypto_generichash_final(&state, out, sizeof out);
    return hex_of(out, sizeof out);
}

bool decodes_as_mp3(const fs::path& file) {
    static const bool initialised = [] {
        mpg123_init();
        return true;
    }();
    (void)initialised;
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (!mh) return false;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Real files start their audio right after the tag; a stream that needs a long
    // hunt for a frame header is not one.
    mpg123_param(mh, MPG123_RESYNC_LIMIT, 2048, 0);
    bool ok = false;
    if (mpg123_open(mh, file.c_str()) == MPG123_OK) {
        long rate = 0;
        int channels = 0, encoding = 0;
        if (mpg123_getformat(mh, &rate, &channels, &encoding) == MPG123_OK && rate > 0) {
            int frames = 0;
            for (;;) {
                off_t num = 0;
                unsigned char* audio = nullptr;
                size_t bytes = 0;
                const int rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
                if (rc == MPG123_OK || rc == MPG123_NEW_FORMAT) {
                    if (rc == MPG123_OK && ++frames >= 8) break;
                    continue;
                }
                if (rc == MPG123_DONE) break;
                frames = -1; // a decoding error
                break;
            }
            ok = frames > 0;
        }
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    return ok;
}

AudioFormat decoded_audio_format(const fs::path& file) {
    const AudioFormat announced = detect_audio_format(file);
    if (announced == AudioFormat::Mp3 || announced == AudioFormat::Unknown)
        return decodes_as_mp3(file) ? AudioFormat::Mp3 : AudioFormat::Unknown;
    auto decoder = FfmpegDecoder::open(file);
    if (!decoder) return AudioFormat::Unknown;
    // A decoder gives at most two channels.
    constexpr std::size_t kBlock = 4096;
    std::vector<float> samples(kBlock * 2);
    std::size_t frames = 0;
    while (frames < kFramesToDecode) {
        bool format_changed = false;
        const auto got = (*decoder)->read(samples.data(), kBlock, format_changed);
        if (got == 0 && !format_changed) break;
        frames += got;
    }
    return frames > 0 ? announced : AudioFormat::Unknown;
}

std::string_view content_type_of(AudioFormat format) {
    if (const auto* r = record_of(format)) return r->content_type;
    return "application/octet-stream";
}

Status rescan_account(Store& store, const Account& account, const std::string& public_url) {
    const auto folder = account_folder(store, account);
    std::error_code ec;
    fs::create_directories(folder, ec);
    struct Known {
        std::string id;
        int64_t size;
        int64_t mtime;
    };
    std::map<std::string, Known> known;
    {
        Locked g(store.lock);
        Stmt s(store, "SELECT rel_path, id, size, mtime FROM tracks WHERE user_id = ?");
        s.bind(1, account.id);
        while (s.step())
            known[s.text(0)] = Known{s.text(1), s.integer(2), s.integer(3)};
        if (auto st = s.status(); !st) return st;
    }

    struct Found {
        ExtractedTrack read;
        std::string rel;
        int64_t size;
        int64_t mtime;
    };
    std::vector<std::string> vanished;
    std::vector<Found> fresh;
    std::map<std::string, bool> seen;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const auto name = entry.path().filename().string();
        if (!name.empty() && name.front() == '.') {
            // Hidden files and folders, the partial uploads among them.
            if (entry.is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Links could point out of the account's folder: never followed.
        if (entry.is_symlink() || !entry.is_regular_file() || !has_audio_extension(name)) continue;
        const auto rel = fs::relative(entry.path(), folder).generic_string();
        if (!is_valid_utf8(rel)) continue;
        const auto size = static_cast<int64_t>(entry.file_size());
        const auto mtime = mtime_of(entry.path());
        seen[rel] = true;
        if (auto k = known.find(rel); k != known.end() && k->second.size == size && k->second.mtime == mtime)
            continue;
        auto id = file_content_id(entry.path());
        if (!id) continue;
        auto read = describe(store, entry.path(), *id, public_url);
        // A name that promises audio over content that is none: left out, and
        // dropped from the index if it was audio before.
        if (read.format == AudioFormat::Unknown) {
            seen.erase(rel);
            continue;
        }
        fresh.push_back(Found{std::move(read), rel, size, mtime});
    }
    for (const auto& [rel, _] : known)
        if (!seen.count(rel)) vanished.push_back(rel);
    for (const auto& f : fresh)
        if (known.count(f.rel)) vanished.push_back(f.rel);

    Locked g(store.lock);
    if (auto st = exec(store, "BEGIN IMMEDIATE"); !st) return st;
    for (const auto& rel : vanished) {
        Stmt del(store, "DELETE FROM tracks WHERE user_id = ? AND rel_path = ?");
        del.bind(1, account.id).bind(2, rel);
        if (auto st = del.run(); !st) {
            (void)exec(store, "ROLLBACK");
            return st;
        }
    }
    for (const auto& f : fresh) {
        // A second file with the same bytes is the same track: the first one stays.
        if (auto st =
                insert_track(store, account.id, f.read.track, f.read.format, f.rel, f.size, f.mtime, nullptr);
            !st) {
            (void)exec(store, "ROLLBACK");
            return st;
        }
    }
    return exec(store, "COMMIT");
}

Result<std::string> tracks_json(Store& store, int64_t user_id) {
    Locked g(store.lock);
    Stmt s(store, "SELECT dto FROM tracks WHERE user_id = ? ORDER BY sort_key, rel_path");
    s.bind(1, user_id);
    std::string out = "[";
    bool first = true;
    while (s.step()) {
        if (!first) out += ',';
        first = false;
        out += s.text(0);
    }
    if (auto st = s.status(); !st) return fail(st.error());
    out += ']';
    return out;
}

Result<std::optional<TrackDto>> track_by_id(Store& store, int64_t user_id, std::string_view id) {
    std::string text;
    {
        Locked g(store.lock);
        Stmt s(store, "SELECT dto FROM tracks WHERE user_id = ? AND id = ?");
        s.bind(1, user_id).bind(2, id);
        if (!s.step()) {
            if (auto st = s.status(); !st) return fail(st.error());
            return std::optional<TrackDto>();
        }
        text = s.text(0);
    }
    auto doc = parse_json(text);
    if (!doc) return fail(doc.error());
    auto dto = track_from_json(*doc);
    if (!dto) return fail(dto.error());
    return std::optional<TrackDto>(std::move(*dto));
}

Result<bool> has_track(Store& store, int64_t user_id, std::string_view id) {
    Locked g(store.lock);
    Stmt s(store, "SELECT 1 FROM tracks WHERE user_id = ? AND id = ?");
    s.bind(1, user_id).bind(2, id);
    const bool found = s.step();
    if (auto st = s.status(); !st) return fail(st.error());
    return found;
}

Answer<TrackFile> track_file(Store& store, const Account& account, std::string_view id) {
    std::string rel;
    std::optional<std::string> key;
    {
        Locked g(store.lock);
        Stmt s(store, "SELECT rel_path, format FROM tracks WHERE user_id = ? AND id = ?");
        s.bind(1, account.id).bind(2, id);
        if (!s.step()) {
            if (auto st = s.status(); !st) return internal(st.error());
            return refuse(404, "brano sconosciuto");
        }
        rel = s.text(0);
        if (!s.is_null(1)) key = s.text(1);
    }
    const auto folder = account_folder(store, account);
    const auto path = folder / rel;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status) || !is_inside(folder, path))
        return refuse(404, "file del brano mancante");
    // Tracks indexed before formats were kept hold no key: their first bytes say.
    const auto format = key ? format_of_key(*key) : detect_audio_format(path);
    return TrackFile{path, format};
}

int64_t used_bytes(const Store& store, const Account& account) {
    int64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(account_folder(store, account),
                                        fs::directory_options::skip_permission_denied, ec),
        end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (it->is_symlink(fe) || !it->is_regular_file(fe)) continue;
        const auto size = it->file_size(fe);
        if (!fe) total += static_cast<int64_t>(size);
    }
    return total;
}

Answer<std::string> clean_upload_name(std::string_view header) {
    if (header.empty()) return std::string("upload.mp3");
    std::string name;
    name.reserve(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        const char c = header[i];
        if (c != '%') {
            name.push_back(c);
            continue;
        }
        auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
        };
        if (i + 2 >= header.size() || hex(header[i + 1]) < 0 || hex(header[i + 2]) < 0)
            return refuse(400, "nome di file non valido");
        name.push_back(static_cast<char>(hex(header[i + 1]) * 16 + hex(header[i + 2])));
        i += 2;
    }
    if (name.size() > 200 || !is_valid_utf8(name) || name == "." || name == ".." || name.front() == '.')
        return refuse(400, "nome di file non valido");
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return refuse(400, "nome di file non valido");
    }
    if (!has_audio_extension(name)) name += ".mp3";
    return name;
}

Answer<Added> add_track_bytes(Store& store, const Account& account, const std::string& name,
                              std::string_view bytes, const std::string& public_url) {
    if (account.read_only) return refuse(403, "lo spazio è in sola lettura: non puoi aggiungere canzoni");
    if (bytes.empty()) return refuse(400, "il file è vuoto");
    const auto id = content_id(bytes);
    auto exists = has_track(store, account.id, id);
    if (!exists) return internal(exists.error());
    if (*exists) return Added{true, std::nullopt};
    if (used_bytes(store, account) + static_cast<int64_t>(bytes.size()) > account.quota_bytes)
        return refuse(403, "spazio esaurito: il file supera lo spazio rimasto");

    const auto folder = account_folder(store, account);
    std::error_code ec;
    fs::create_directories(folder, ec);
    const auto temp = folder / (".upload-" + random_hex(8) + ".part");
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code e;
            if (!path.empty()) fs::remove(path, e);
        }
    } cleanup{temp};
    if (auto st = write_file_atomic(temp, bytes, Flush::Yes); !st) return internal(st.error());
    const AudioFormat format = decoded_audio_format(temp);
    if (format == AudioFormat::Unknown) return refuse(400, "il file non è un MP3 valido");
    // MP3 is the one format a name can decide (content whose start announces none
    // is read as MP3 under an ".mp3" name), so MP3 is stored under such a name as it
    // always was: the next rescan then knows it for audio whatever its start holds.
    const auto stored_name = format == AudioFormat::Mp3 && !has_mp3_extension(name) ? name + ".mp3" : name;

    auto placed = move_into_place(temp, folder, stored_name);
    if (!placed) return refuse(500, "impossibile salvare il file");
    cleanup.path.clear();
    auto dto = std::move(describe(store, *placed, id, public_url).track);
    const auto rel = fs::relative(*placed, folder).generic_string();
    bool inserted = false;
    {
        Locked g(store.lock);
        auto st = insert_track(store, account.id, dto, format, rel, static_cast<int64_t>(bytes.size()),
                               mtime_of(*placed), &inserted);
        if (!st) {
            fs::remove(*placed, ec);
            return internal(st.error());
        }
    }
    if (!inserted) {
        // The same bytes arrived twice at once: the other upload won.
        fs::remove(*placed, ec);
        return Added{true, std::nullopt};
    }
    return Added{false, std::move(dto)};
}

} // namespace cadenza::server
