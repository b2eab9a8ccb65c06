#include "server/music.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "library/metadata.hpp"
#include "player/ffmpeg_decoder.hpp"
#include "server/covers.hpp"
#include "server/data/tracks.hpp"

#include <mpg123.h>
#include <sodium.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>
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

// Reads the file's tags and the format its content was read as. The tag reader
// writes the picture into a folder of this reading's own; from there it is kept
// under DATA/covers by its keyed name, scaled down when large, and linked by its
// public address.
ExtractedTrack describe(Store& store, const fs::path& file, const std::string& id,
                        const std::string& public_url) {
    const auto staging = temp_dir(store) / ("covers-" + random_hex(8));
    auto got = extract_with_format(file, id, staging);
    auto& dto = got.track;
    if (dto.cover) {
        const auto key = cover_key(store.data_dir);
        if (!key) log::warn("{}", key.error().display());
        const auto name = key ? keep_cover(fs::path(*dto.cover), covers_dir(store), *key) : std::nullopt;
        dto.cover = name ? std::optional<std::string>(public_url + "/covers/" + *name) : std::nullopt;
    }
    std::error_code ec;
    fs::remove_all(staging, ec);
    return got;
}

std::string dto_json(const TrackDto& dto) {
    JsonOut out;
    write_track(out, dto);
    return out.take();
}

TrackRow row_of(const TrackDto& dto, AudioFormat format, const std::string& rel_path, int64_t size,
                int64_t mtime) {
    return TrackRow{dto.id, rel_path, size, mtime, lower_ascii(dto.title), dto_json(dto), format_key(format)};
}

// What an account's uploads in flight have claimed of its quota, so that uploads
// finishing together cannot all pass the check against the same free space.
struct QuotaClaims {
    std::mutex lock;
    std::unordered_map<std::string, int64_t> claimed; // by account folder
};
QuotaClaims& quota_claims() {
    static QuotaClaims claims;
    return claims;
}

// A claim on `bytes` of the account's quota, held until the file is in place (or
// refused).
class QuotaClaim {
  public:
    QuotaClaim(std::string folder, int64_t bytes) : folder_(std::move(folder)), bytes_(bytes) {}
    QuotaClaim(const QuotaClaim&) = delete;
    QuotaClaim& operator=(const QuotaClaim&) = delete;
    ~QuotaClaim() {
        auto& claims = quota_claims();
        std::lock_guard g(claims.lock);
        if ((claims.claimed[folder_] -= bytes_) <= 0) claims.claimed.erase(folder_);
    }

  private:
    std::string folder_;
    int64_t bytes_;
};

// Claims `bytes` when the account's files, the other claims and them fit its quota.
std::unique_ptr<QuotaClaim> claim_quota(const Store& store, const Account& account, int64_t bytes) {
    const auto folder = account_folder(store, account).string();
    auto& claims = quota_claims();
    std::lock_guard g(claims.lock);
    auto& claimed = claims.claimed[folder];
    if (used_bytes(store, account) + claimed + bytes > account.quota_bytes) {
        if (claimed == 0) claims.claimed.erase(folder);
        return nullptr;
    }
    claimed += bytes;
    return std::make_unique<QuotaClaim>(folder, bytes);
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

namespace {

// Decodes every MPEG audio frame of `file`: the stream must decode, and its frames
// must make up nearly all of the bytes after the first one (a few frames in front
// of megabytes of something else are not a song).
bool mp3_decodes_whole(const fs::path& file) {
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
            uint64_t frame_bytes = 0;
            off_t first_frame_start = -1; // past the tags in front
            for (;;) {
                off_t num = 0;
                unsigned char* audio = nullptr;
                size_t bytes = 0;
                const int rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
                if (rc == MPG123_OK || rc == MPG123_NEW_FORMAT) {
                    if (rc != MPG123_OK) continue;
                    ++frames;
                    mpg123_frameinfo2 info{};
                    const auto size =
                        mpg123_info2(mh, &info) == MPG123_OK ? static_cast<off_t>(info.framesize) + 4 : 0;
                    frame_bytes += static_cast<uint64_t>(size);
                    if (first_frame_start < 0)
                        first_frame_start = std::max<off_t>(0, mpg123_tell_stream(mh) - size);
                    continue;
                }
                if (rc == MPG123_DONE) break;
                frames = -1; // a decoding error
                break;
            }
            ok = frames > 0;
            if (ok) {
                // The bytes from the first frame on: frames, plus at most the tags a
                // file may end with (ID3v1, APE, Lyrics3) and a little slack.
                std::error_code ec;
                const uint64_t size = fs::file_size(file, ec);
                const auto start = static_cast<uint64_t>(std::max<off_t>(0, first_frame_start));
                const uint64_t after = ec || size < start ? 0 : size - start;
                constexpr uint64_t kTrailingTags = 64 * 1024;
                ok = frame_bytes + kTrailingTags + after / 50 >= after;
            }
        }
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    return ok;
}

// Decodes the whole of `file` (a format other than MP3): it must give most of the
// length its container states.
bool other_decodes_whole(const fs::path& file) {
    auto decoder = FfmpegDecoder::open(file);
    if (!decoder) return false;
    // A decoder gives at most two channels.
    constexpr std::size_t kBlock = 4096;
    std::vector<float> samples(kBlock * 2);
    uint64_t frames = 0;
    for (;;) {
        bool format_changed = false;
        const auto got = (*decoder)->read(samples.data(), kBlock, format_changed);
        if (got == 0 && !format_changed) break;
        frames += got;
    }
    if (frames == 0) return false;
    const auto stated = (*decoder)->length_frames();
    return stated == 0 || frames >= stated - stated / 10;
}

} // namespace

AudioFormat verified_audio_format(const fs::path& file) {
    const AudioFormat announced = detect_audio_format(file);
    if (announced == AudioFormat::Mp3 || announced == AudioFormat::Unknown)
        return mp3_decodes_whole(file) ? AudioFormat::Mp3 : AudioFormat::Unknown;
    return other_decodes_whole(file) ? announced : AudioFormat::Unknown;
}

std::string_view content_type_of(AudioFormat format) {
    if (const auto* r = record_of(format)) return r->content_type;
    return "application/octet-stream";
}

Status rescan_account(Store& store, const Account& account, const std::string& public_url) {
    const auto folder = account_folder(store, account);
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto indexed = indexed_files(store, account.id);
    if (!indexed) return fail(indexed.error());
    const auto& known = *indexed;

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

    // A second file with the same bytes is the same track: the first one stays.
    std::vector<TrackRow> rows;
    rows.reserve(fresh.size());
    for (const auto& f : fresh)
        rows.push_back(row_of(f.read.track, f.read.format, f.rel, f.size, f.mtime));
    return update_index(store, account.id, vanished, rows);
}

Answer<TrackFile> track_file(Store& store, const Account& account, std::string_view id) {
    auto location = track_location(store, account.id, id);
    if (!location) return internal(location.error());
    if (!*location) return refuse(404, "brano sconosciuto");
    const auto& key = (*location)->format;
    const auto folder = account_folder(store, account);
    const auto path = folder / (*location)->rel_path;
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
        // Hidden files are no music (a partial upload left by an older server among
        // them) and are removed at start; they are never counted.
        if (const auto name = it->path().filename().native(); !name.empty() && name.front() == '.') {
            if (it->is_directory(fe)) it.disable_recursion_pending();
            continue;
        }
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

Answer<Added> add_track_file(Store& store, const Account& account, const std::string& name,
                             const fs::path& file, const std::string& public_url) {
    if (account.read_only) return refuse(403, "lo spazio è in sola lettura: non puoi aggiungere canzoni");
    std::error_code ec;
    const auto size = static_cast<int64_t>(fs::file_size(file, ec));
    if (ec) return refuse(500, "impossibile leggere il file ricevuto");
    if (size == 0) return refuse(400, "il file è vuoto");
    auto id = file_content_id(file);
    if (!id) return internal(id.error());
    auto exists = has_track(store, account.id, *id);
    if (!exists) return internal(exists.error());
    if (*exists) return Added{true, std::nullopt};
    auto claim = claim_quota(store, account, size);
    if (!claim) return refuse(403, "spazio esaurito: il file supera lo spazio rimasto");

    // Every frame must decode, not only the first ones.
    const AudioFormat format = verified_audio_format(file);
    if (format == AudioFormat::Unknown) return refuse(400, "il file non è un MP3 valido");
    // MP3 is the one format a name can decide (content whose start announces none
    // is read as MP3 under an ".mp3" name), so MP3 is stored under such a name as it
    // always was: the next rescan then knows it for audio whatever its start holds.
    const auto stored_name = format == AudioFormat::Mp3 && !has_mp3_extension(name) ? name + ".mp3" : name;

    const auto folder = account_folder(store, account);
    fs::create_directories(folder, ec);
    auto placed = move_into_place(file, folder, stored_name);
    if (!placed) return refuse(500, "impossibile salvare il file");
    auto dto = std::move(describe(store, *placed, *id, public_url).track);
    const auto rel = fs::relative(*placed, folder).generic_string();
    auto inserted = insert_track(store, account.id, row_of(dto, format, rel, size, mtime_of(*placed)));
    if (!inserted) {
        fs::remove(*placed, ec);
        return internal(inserted.error());
    }
    if (!*inserted) {
        // The same bytes arrived twice at once: the other upload won.
        fs::remove(*placed, ec);
        return Added{true, std::nullopt};
    }
    return Added{false, std::move(dto)};
}

Answer<Added> add_track_bytes(Store& store, const Account& account, const std::string& name,
                              std::string_view bytes, const std::string& public_url) {
    if (account.read_only) return refuse(403, "lo spazio è in sola lettura: non puoi aggiungere canzoni");
    if (bytes.empty()) return refuse(400, "il file è vuoto");
    const auto temp = temp_dir(store) / ("upload-" + random_hex(8) + ".part");
    if (auto st = write_file_atomic(temp, bytes, Flush::Yes); !st) return internal(st.error());
    auto added = add_track_file(store, account, name, temp, public_url);
    std::error_code ec;
    fs::remove(temp, ec);
    return added;
}

void remove_leftovers(const Store& store) {
    std::error_code ec;
    for (fs::directory_iterator it(temp_dir(store), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        fs::remove_all(it->path(), e);
    }
    // Older servers wrote partial uploads beside the music, hidden.
    fs::recursive_directory_iterator it(music_root(store), fs::directory_options::skip_permission_denied, ec),
        end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        std::error_code e;
        if (name.starts_with(".upload-") && name.ends_with(".part") && it->is_regular_file(e) &&
            !it->is_symlink(e)) {
            const auto path = it->path();
            fs::remove(path, e);
        }
    }
}

} // namespace cadenza::server
