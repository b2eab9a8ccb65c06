/*
 * Serves a cover image in two stages: a comparison of path components cuts the covers folder off
 * the requested path, then the remainder is opened relative to a descriptor of that folder. The
 * comparison leaves `..` uninterpreted, so the open is what settles containment. Type, size and
 * content are then taken from the opened descriptor, not from the path again.
 */
#include "platform/linux/assets.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor on every early return of read_asset. Copying is deleted because two owners
// would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The part of `requested` below `dir`, compared component by component (so that
// "covers2" is not taken for "covers"); empty when it is not below `dir`.
fs::path below(const fs::path& dir, const fs::path& requested) {
    auto d = dir.begin();
    auto r = requested.begin();
    for (; d != dir.end(); ++d, ++r) {
        if (d->empty()) continue; // a trailing separator of the folder's own path
        if (r == requested.end() || *d != *r) return {};
    }
    fs::path rest;
    // `..` is kept as it stands: /c/covers/../x below /c/covers gives ../x, which the open
    // refuses.
    for (; r != requested.end(); ++r)
        if (!r->empty()) rest /= *r;
    return rest;
}

} // namespace

std::expected<std::string, AssetRefusal> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // For "a%4", i is 1 and the size 3, so the escape is refused before text[i + 2] is read.
        if (i + 2 >= text.size()) return std::unexpected(AssetRefusal::BadRequest);
        int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::unexpected(AssetRefusal::BadRequest);
        char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded == '\0') return std::unexpected(AssetRefusal::BadRequest);
        out += decoded;
        // The loop's own ++i passes the `%`. Decoded characters are not scanned again, so "%2541"
        // gives "%41".
        i += 2;
    }
    return out;
}

std::expected<AssetFile, AssetRefusal> read_asset(const fs::path& covers_dir, const fs::path& requested) {
    if (!requested.is_absolute() || !covers_dir.is_absolute())
        return std::unexpected(AssetRefusal::OutsideScope);
    fs::path rest = below(covers_dir, requested);
    if (rest.empty()) return std::unexpected(AssetRefusal::OutsideScope);

    Fd dir(::open(covers_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(AssetRefusal::NotFound);

    // The kernel walks `rest` beneath the folder: `..` above it, absolute symbolic
    // links and relative ones that climb out all fail with EXDEV.
    open_how how{};
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG check then
    // refuses it.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir.get(), rest.c_str(), &how, sizeof how));
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(AssetRefusal::NotFound);
        // Other errors land here too, such as a denied permission or a kernel without openat2;
        // there is no fallback to a plain open.
        return std::unexpected(AssetRefusal::OutsideScope);
    }
    Fd file(fd);

    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(AssetRefusal::NotFound);
    if (static_cast<std::size_t>(st.st_size) > kMaxAssetBytes) return std::unexpected(AssetRefusal::TooLarge);

    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Drops the zero bytes left over when the file shrank after fstat.
    bytes.resize(got);
    // Must come before the return, which moves `bytes` away.
    auto type = image_content_type(bytes);
    return AssetFile{std::move(bytes), std::move(type)};
}

std::string image_content_type(std::string_view b) {
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF size and are skipped. The length test comes first because
    // substr(8) throws on fewer than 8 bytes.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.starts_with("BM")) return "image/bmp";
    return "application/octet-stream";
}

} // namespace cadenza
