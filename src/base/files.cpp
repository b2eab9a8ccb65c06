#include "base/files.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cadenza {

namespace {
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Writes a new file whole and, when asked, flushes it to disk.
Status write_all(const std::filesystem::path& path, std::string_view text, int extra_flags, Flush flush) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0666);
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
} // namespace

Result<FileBuffer> read_file_buffer(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_error());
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
    struct stat st;
    // One byte more than the file holds and its NUL, so that reading it whole still
    // leaves room to see its end.
    std::size_t first =
        ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 2 : 65536;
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
    auto text = read_file_buffer(path);
    if (!text) return fail(text.error());
    return std::string(text->data.get(), text->size);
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
    auto tmp = unique_temp_path(path);
    auto st = write_all(tmp, text, O_EXCL, flush);
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(last_error());
    if (!st) ::unlink(tmp.c_str());
    return st;
}

} // namespace cadenza
