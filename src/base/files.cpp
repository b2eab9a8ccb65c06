#include "base/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cadenza {

namespace {
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Writes a new file whole and, when asked, flushes it to disk. `taken` is set when
// O_EXCL refused a name that something else already holds.
Status write_all(const std::filesystem::path& path, std::string_view text, int extra_flags, Flush flush,
                 bool& taken) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0666);
    taken = fd < 0 && errno == EEXIST;
    if (fd < 0) return fail(last_error());
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return fail(ec);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (flush == Flush::Yes && ::fsync(fd) != 0) {
        auto ec = last_error();
        ::close(fd);
        return fail(ec);
    }
    if (::close(fd) != 0) return fail(last_error());
    return {};
}

// Opens a file for reading only when it is a regular file, and answers its
// descriptor and size. Opened without blocking: a FIFO in the file's place must not
// hold the reader (or the whole start) until some writer appears.
struct OpenFile {
    int fd;
    std::size_t size;
};
Result<OpenFile> open_regular(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(last_error());
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        auto ec = last_error();
        ::close(fd);
        return fail(ec);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(AppError::io("non e' un file regolare"));
    }
    return OpenFile{fd, static_cast<std::size_t>(st.st_size)};
}
} // namespace

Result<FileBuffer> read_file_buffer(const std::filesystem::path& path) {
    auto file = open_regular(path);
    if (!file) return fail(file.error());
    const int fd = file->fd;
    JsonBufferAllocator allocator;
    FileBuffer text;
    std::size_t capacity = 0;
    auto grow = [&](std::size_t wanted) {
        char* p = static_cast<char*>(allocator.Realloc(text.data.get(), capacity, wanted));
        if (!p) return false;
        (void)text.data.release(); // moved or freed by Realloc
        text.data.reset(p);
        capacity = wanted;
        return true;
    };
    // One byte more than the file holds and its NUL, so that reading it whole still
    // leaves room to see its end.
    std::size_t first = file->size > 0 ? file->size + 2 : 65536;
    if (!grow(first)) {
        ::close(fd);
        return fail(std::make_error_code(std::errc::not_enough_memory));
    }
    for (;;) {
        if (text.size + 1 >= capacity && !grow(capacity * 2)) {
            ::close(fd);
            return fail(std::make_error_code(std::errc::not_enough_memory));
        }
        ssize_t n = ::read(fd, text.data.get() + text.size, capacity - 1 - text.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return fail(ec);
        }
        if (n == 0) break;
        text.size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.data.get()[text.size] = '\0';
    return text;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    return read_whole_file(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto file = open_regular(path);
    if (!file) return fail(file.error());
    const int fd = file->fd;
    auto too_large = [&] {
        ::close(fd);
        return fail(AppError::io("file troppo grande (oltre " + std::to_string(max_bytes) + " byte)"));
    };
    if (file->size > max_bytes) return too_large();
    std::string bytes;
    bytes.resize(file->size);
    std::size_t size = 0;
    for (;;) {
        // The file may still grow while it is read: never past the cap.
        if (size == bytes.size()) {
            if (size >= max_bytes) {
                char probe;
                ssize_t n = ::read(fd, &probe, 1);
                if (n > 0) return too_large();
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            bytes.resize(std::min(max_bytes, std::max<std::size_t>(size * 2, 65536)));
        }
        ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return fail(ec);
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(size);
    return bytes;
}

Status create_parent_dirs(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec);
    return {};
}

std::filesystem::path unique_temp_path(const std::filesystem::path& path) {
    static std::atomic<uint64_t> counter{0};
    auto tmp = path;
    tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    return tmp;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view text, Flush flush) {
    if (auto st = create_parent_dirs(path); !st) return st;
    // A temporary name that is already taken (a stray file, or a link planted at a
    // name guessed beforehand) is never opened, nor removed: the next name is tried.
    std::filesystem::path tmp;
    Status st;
    bool taken = false;
    for (int attempt = 0; attempt < 64; ++attempt) {
        tmp = unique_temp_path(path);
        st = write_all(tmp, text, O_EXCL, flush, taken);
        if (!taken) break;
    }
    if (taken) return st;
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(last_error());
    if (!st) ::unlink(tmp.c_str());
    return st;
}

namespace {

// The process id of a name "<file>.<pid>.<n>.tmp", or nothing for any other name.
std::optional<pid_t> temporary_owner(std::string_view name) {
    if (!name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    auto counter_dot = name.rfind('.');
    if (counter_dot == std::string_view::npos) return std::nullopt;
    auto pid_dot = name.rfind('.', counter_dot - 1);
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    auto digits = [](std::string_view d) {
        return !d.empty() && d.size() <= 19 && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    std::string_view pid = name.substr(pid_dot + 1, counter_dot - pid_dot - 1);
    if (!digits(pid) || pid.size() > 9 || !digits(name.substr(counter_dot + 1))) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

} // namespace

void remove_stale_temporaries(const std::filesystem::path& dir, TemporaryOwner older_form) {
    constexpr auto kStaleAge = std::chrono::hours(1);
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        auto owner = temporary_owner(name);
        if (!owner && older_form) owner = older_form(name);
        if (!owner) continue;
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::error_code time_ec;
        auto changed = std::filesystem::last_write_time(it->path(), time_ec);
        if (time_ec) continue;
        const bool old = now - changed > kStaleAge;
        const bool owner_gone = *owner != ::getpid() && ::kill(*owner, 0) != 0 && errno == ESRCH;
        if (old || owner_gone) ::unlink(it->path().c_str());
    }
}

} // namespace cadenza
