#include "server/covers.hpp"

#include "base/files.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace cadenza::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = crypto_generichash_KEYBYTES;
// A picture is decoded whole only below this many pixels; a larger one (a
// "decompression bomb" among them) is left out rather than scaled.
constexpr int64_t kMaxDecodedPixels = int64_t(6000) * 6000;
constexpr std::size_t kMaxPictureBytes = std::size_t(32) << 20;

std::string keyed_name(std::string_view bytes, const std::string& key, bool png) {
    unsigned char out[8];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       reinterpret_cast<const unsigned char*>(key.data()), key.size());
    char hex[sizeof out * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return std::string(hex) + (png ? ".png" : ".jpg");
}

// Covers are JPEG or PNG; other loaders recognise almost any bytes (TGA, ICO) and
// would report sizes that mean nothing.
bool is_photo_format(GdkPixbufFormat* format) {
    if (!format) return false;
    gchar* name = gdk_pixbuf_format_get_name(format);
    const bool photo = name && (std::string_view(name) == "jpeg" || std::string_view(name) == "png");
    g_free(name);
    return photo;
}

// The picture scaled to `kCoverSide` on its longer side, encoded again; nothing
// when it cannot be decoded.
std::optional<std::pair<std::string, bool>> scaled(const fs::path& file, int width, int height) {
    const double factor = static_cast<double>(kCoverSide) / std::max(width, height);
    const int w = std::max(1, static_cast<int>(width * factor + 0.5));
    const int h = std::max(1, static_cast<int>(height * factor + 0.5));
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(file.c_str(), w, h, TRUE, &error);
    if (!pixbuf) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    const bool png = gdk_pixbuf_get_has_alpha(pixbuf);
    gchar* buffer = nullptr;
    gsize size = 0;
    const gboolean ok =
        png ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)
            : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error, "quality", "85", nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::string out(buffer, size);
    g_free(buffer);
    return std::make_pair(std::move(out), png);
}

} // namespace

Result<std::string> cover_key(const fs::path& data_dir) {
    // Read (or made) once per data folder, then kept.
    static std::mutex lock;
    static std::map<fs::path, std::string> keys;
    std::lock_guard g(lock);
    if (auto found = keys.find(data_dir); found != keys.end()) return found->second;
    const auto path = data_dir / "cover.key";
    if (auto existing = read_whole_file(path, kKeyBytes + 1); existing && existing->size() == kKeyBytes)
        return keys.emplace(data_dir, std::move(*existing)).first->second;
    std::string key(kKeyBytes, '\0');
    randombytes_buf(key.data(), key.size());
    // Made private before the key goes in; renamed into place so a reader never
    // sees half a key.
    const auto temp = unique_temp_path(path);
    {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail(AppError::io("impossibile creare la chiave delle copertine"));
        const bool written =
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
        ::close(fd);
        std::error_code ec;
        if (!written || (fs::rename(temp, path, ec), ec)) {
            fs::remove(temp, ec);
            return fail(AppError::io("impossibile scrivere la chiave delle copertine"));
        }
    }
    return keys.emplace(data_dir, std::move(key)).first->second;
}

std::optional<std::string> keep_cover(const fs::path& staged, const fs::path& covers_dir,
                                      const std::string& key) {
    struct Remove {
        const fs::path& path;
        ~Remove() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remove{staged};
    std::error_code ec;
    const auto size = fs::file_size(staged, ec);
    if (ec || size == 0 || size > kMaxPictureBytes) return std::nullopt;
    // Small pictures are kept as they are unless they are large in pixels; a large
    // one must be read to be scaled, and is left out when it cannot be.
    int width = 0, height = 0;
    const bool known = is_photo_format(gdk_pixbuf_get_file_info(staged.c_str(), &width, &height)) &&
                       width > 0 && height > 0 && static_cast<int64_t>(width) * height <= kMaxDecodedPixels;
    const bool large = size > kMaxCoverBytes || (known && std::max(width, height) > kMaxCoverPixels);
    if (large && !known) return std::nullopt;

    std::string bytes;
    bool png = staged.extension() == ".png";
    if (large) {
        auto smaller = scaled(staged, width, height);
        if (!smaller) return std::nullopt;
        bytes = std::move(smaller->first);
        png = smaller->second;
    } else {
        auto read = read_whole_file(staged, kMaxCoverBytes);
        if (!read) return std::nullopt;
        bytes = std::move(*read);
    }
    const auto name = keyed_name(bytes, key, png);
    const auto target = covers_dir / name;
    if (!fs::exists(target, ec)) {
        if (auto st = write_file_atomic(target, bytes, Flush::No); !st) {
            log::warn("impossibile scrivere la copertina {}: {}", target.string(), st.error().display());
            return std::nullopt;
        }
    }
    return name;
}

} // namespace cadenza::server
