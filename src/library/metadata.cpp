#include "library/metadata.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "library/id3_frames.hpp"

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/tiostream.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0 = 0x736f6d6570736575ULL;
    uint64_t v1 = 0x646f72616e646f6dULL;
    uint64_t v2 = 0x6c7967656e657261ULL;
    uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

uint64_t load_le64(const unsigned char* p) {
    uint64_t m = 0;
    for (int i = 7; i >= 0; --i)
        m = (m << 8) | p[i];
    return m;
}

// Read-only file stream for TagLib that answers seek, tell and length from memory
// and reads through a 64 KiB window with pread. TagLib's own stream asks the system
// for each of those, dozens of calls per file; here a small file costs one read, a
// large one a read at its head and one at its tail.
class WindowStream final : public TagLib::IOStream {
  public:
    explicit WindowStream(const fs::path& path) : name_(path.native()) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0) length_ = static_cast<long>(st.st_size);
    }
    ~WindowStream() override {
        if (fd_ >= 0) ::close(fd_);
    }
    WindowStream(const WindowStream&) = delete;
    WindowStream& operator=(const WindowStream&) = delete;

    // Reads up to `n` bytes at `at`, leaving the stream's position alone; answers
    // how many were read.
    std::size_t read_bytes(uint64_t at, unsigned char* dst, std::size_t n) {
        if (fd_ < 0 || at >= static_cast<uint64_t>(length_)) return 0;
        n = std::min<std::size_t>(n, static_cast<std::size_t>(static_cast<uint64_t>(length_) - at));
        return n == 0 ? 0 : read_at(static_cast<long>(at), reinterpret_cast<char*>(dst), n);
    }
    uint64_t size() const { return static_cast<uint64_t>(length_); }

    TagLib::FileName name() const override { return name_.c_str(); }
    bool readOnly() const override { return true; }
    bool isOpen() const override { return fd_ >= 0; }
    long tell() const override { return pos_; }
    long length() override { return length_; }

    void seek(long offset, Position p) override {
        long base = p == Beginning ? 0 : p == Current ? pos_ : length_;
        if (base + offset >= 0) pos_ = base + offset;
    }

    TagLib::ByteVector readBlock(unsigned long length) override {
        if (fd_ < 0 || length == 0 || pos_ >= length_) return {};
        const auto n =
            static_cast<size_t>(std::min<unsigned long>(length, static_cast<unsigned long>(length_ - pos_)));
        TagLib::ByteVector out(static_cast<unsigned>(n), '\0');
        size_t got = read_at(pos_, out.data(), n);
        if (got < n) out.resize(static_cast<unsigned>(got));
        pos_ += static_cast<long>(got);
        return out;
    }

    // Tags are only read here.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    void truncate(long) override {}

  private:
    static constexpr size_t kWindow = 64 * 1024;

    size_t pread_all(long at, char* dst, size_t n) const {
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd_, dst + done, n - done, static_cast<off_t>(at) + static_cast<off_t>(done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        return done;
    }

    size_t read_at(long at, char* dst, size_t n) {
        if (at >= window_at_ && at + static_cast<long>(n) <= window_at_ + static_cast<long>(window_len_)) {
            std::memcpy(dst, window_.get() + (at - window_at_), n);
            return n;
        }
        if (n >= kWindow) return pread_all(at, dst, n);
        if (!window_) window_ = std::make_unique<char[]>(kWindow);
        window_at_ = at;
        window_len_ = pread_all(at, window_.get(), kWindow);
        size_t got = std::min(n, window_len_);
        std::memcpy(dst, window_.get(), got);
        return got;
    }

    std::string name_;
    int fd_ = -1;
    long length_ = 0;
    long pos_ = 0;
    std::unique_ptr<char[]> window_;
    long window_at_ = 0;
    size_t window_len_ = 0;
};

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string utf8(const TagLib::String& s) {
    return s.to8Bit(true);
}

std::optional<std::string> save_cover(std::span<const unsigned char> bytes, bool png,
                                      const fs::path& covers_dir) {
    fs::path target = covers_dir / cover_file_name(bytes, png);
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        fs::create_directories(covers_dir, ec);
        if (ec) {
            log::warn("impossibile creare la cartella delle copertine {}: {}", covers_dir.string(),
                      ec.message());
            return std::nullopt;
        }
        // Written beside its final name and renamed into place, so a name in the
        // covers folder never holds a partial picture.
        std::string_view picture(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (auto st = write_file_atomic(target, picture, Flush::No); !st) {
            log::warn("impossibile scrivere la copertina {}: {}", target.string(), st.error().display());
            return std::nullopt;
        }
    }
    return lossy_utf8(target.native());
}

// The first picture of an ID3v2 tag, in the tag's frame order.
const TagLib::ID3v2::AttachedPictureFrame* first_picture(TagLib::ID3v2::Tag& tag) {
    for (auto* frame : tag.frameList()) {
        if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) return pic;
    }
    return nullptr;
}

// The first cover picture of an APE tag: its "Cover Art (...)" binary items hold a
// file name, a NUL and the picture bytes. TagLib keeps the items by key, not in file
// order, so the front cover is preferred and then the first other cover by key.
struct ApePicture {
    TagLib::ByteVector bytes;
    bool png = false;
};

std::optional<ApePicture> first_picture(TagLib::APE::Tag& tag) {
    const auto& items = tag.itemListMap();
    const TagLib::APE::Item* chosen = nullptr;
    if (auto front = items.find("COVER ART (FRONT)");
        front != items.end() && front->second.type() == TagLib::APE::Item::Binary) {
        chosen = &front->second;
    } else {
        for (const auto& [key, item] : items) {
            if (key.startsWith("COVER ART") && item.type() == TagLib::APE::Item::Binary) {
                chosen = &item;
                break;
            }
        }
    }
    if (!chosen) return std::nullopt;
    const TagLib::ByteVector data = chosen->binaryData();
    const int nul = data.find('\0');
    if (nul < 0 || static_cast<unsigned>(nul) + 1 >= data.size()) return std::nullopt;
    std::string name(data.data(), static_cast<size_t>(nul));
    bool png = name.size() >= 4 && ascii_iequals(name.substr(name.size() - 4), ".png");
    return ApePicture{data.mid(static_cast<unsigned>(nul) + 1), png};
}

bool declared_png(std::string_view mime) {
    return ascii_iequals(mime, "image/png") || ascii_iequals(mime, "png");
}

std::optional<std::string> save_picture(std::span<const unsigned char> bytes, std::string_view mime,
                                        const fs::path& covers_dir) {
    return save_cover(without_stray_nuls(bytes), declared_png(mime), covers_dir);
}

// TagLib stops early on some damaged or unusual ID3v2 tags (library/id3_frames.hpp):
// the fields it left empty are looked for once more in the tag's own frames. A tag
// that TagLib read whole is walked only when it lacks a field, and the walk reads
// the frame headers and the few frames it decodes, not the whole tag.
void fill_lost_fields(WindowStream& stream, TrackDto& t, bool title_lost, bool picture_lost,
                      const fs::path& covers_dir) {
    const Id3Wants wants{title_lost,      t.artist.empty(), t.album.empty(),
                         t.genre.empty(), !t.year,          picture_lost};
    if (!(wants.title || wants.artist || wants.album || wants.genre || wants.year || wants.picture)) return;
    auto found = read_id3v2_fields(
        [&stream](uint64_t at, unsigned char* dst, std::size_t n) { return stream.read_bytes(at, dst, n); },
        stream.size(), wants);
    if (found.title && !found.title->empty()) t.title = std::move(*found.title);
    if (found.artist) t.artist = std::move(*found.artist);
    if (found.album) t.album = std::move(*found.album);
    if (found.genre) t.genre = std::move(*found.genre);
    if (found.year) t.year = found.year;
    if (found.picture) t.cover = save_picture(found.picture->bytes, found.picture->mime, covers_dir);
}

} // namespace

bool has_mp3_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 4) return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    return lower(name[dot + 1]) == 'm' && lower(name[dot + 2]) == 'p' && name[dot + 3] == '3';
}

uint64_t hash_picture(std::span<const unsigned char> bytes) {
    SipState s;
    // The message is the length as 8 little-endian bytes followed by the bytes.
    const uint64_t len = bytes.size();
    s.compress(len);
    const uint64_t total = len + 8;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8)
        s.compress(load_le64(bytes.data() + i));
    uint64_t b = total << 56;
    for (size_t k = 0; i + k < bytes.size(); ++k)
        b |= static_cast<uint64_t>(bytes[i + k]) << (8 * k);
    s.compress(b);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string cover_file_name(std::span<const unsigned char> bytes, bool png) {
    return fmt::format("{:x}.{}", hash_picture(bytes), png ? "png" : "jpg");
}

std::string fallback_title(const fs::path& file) {
    const fs::path name = file.filename();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name.native())) return "Sconosciuto";
    return name.stem().native();
}

TrackDto extract(const fs::path& file, std::string id, const fs::path& covers_dir) {
    TrackDto t;
    t.id = std::move(id);
    t.title = fallback_title(file);

    // The format comes from the extension; MP3 files are opened directly so that the
    // ID3v2 tag can be read alone (the merged tag would mix in ID3v1 fields).
    std::unique_ptr<WindowStream> stream;
    std::unique_ptr<TagLib::MPEG::File> mpeg;
    std::unique_ptr<TagLib::FileRef> other;
    TagLib::File* f = nullptr;
    if (has_mp3_extension(file.filename().native())) {
        stream = std::make_unique<WindowStream>(file);
        mpeg = std::make_unique<TagLib::MPEG::File>(stream.get(), TagLib::ID3v2::FrameFactory::instance());
        f = mpeg.get();
    } else {
        other = std::make_unique<TagLib::FileRef>(file.c_str());
        f = other->file();
    }
    if (!f || !f->isOpen() || !f->isValid()) return t;

    if (const auto* props = f->audioProperties()) {
        // Whole seconds plus the fraction in nanoseconds, as a duration converts to
        // seconds.
        const long ms = props->lengthInMilliseconds();
        t.duration_secs = static_cast<double>(ms / 1000) + static_cast<double>((ms % 1000) * 1000000) / 1e9;
        if (props->sampleRate() > 0) t.sample_rate = static_cast<uint32_t>(props->sampleRate());
    }

    TagLib::Tag* tag = nullptr;
    TagLib::ID3v2::Tag* id3v2 = nullptr;
    TagLib::APE::Tag* ape = nullptr;
    if (mpeg) {
        if (mpeg->hasID3v2Tag())
            tag = id3v2 = mpeg->ID3v2Tag();
        else if (mpeg->hasAPETag())
            tag = ape = mpeg->APETag();
        else if (mpeg->hasID3v1Tag())
            tag = mpeg->ID3v1Tag();
    } else {
        tag = f->tag();
        if (tag && tag->isEmpty()) tag = nullptr;
    }
    if (!tag) return t;

    auto title = utf8(tag->title());
    const bool title_empty = title.empty();
    if (!title_empty) t.title = std::move(title);
    t.artist = utf8(tag->artist());
    t.album = utf8(tag->album());
    t.genre = utf8(tag->genre());
    if (unsigned y = tag->year(); y > 0) t.year = y;

    if (id3v2) {
        const auto* pic = first_picture(*id3v2);
        if (pic) {
            const TagLib::ByteVector data = pic->picture();
            std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(data.data()),
                                                 data.size());
            t.cover = save_picture(bytes, pic->mimeType().to8Bit(false), covers_dir);
        }
        fill_lost_fields(*stream, t, title_empty, pic == nullptr, covers_dir);
    } else if (ape) {
        if (auto pic = first_picture(*ape)) {
            std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(pic->bytes.data()),
                                                 pic->bytes.size());
            t.cover = save_cover(bytes, pic->png, covers_dir);
        }
    }
    return t;
}

} // namespace cadenza
