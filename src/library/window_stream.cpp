/*
 * readBlock, at the stream's own position, and read_bytes, at a given offset, both cut the request
 * to the length recorded at opening and then go through read_at, which copies from the window or
 * refills it. pos_ is a plain number moved by seek and readBlock; the descriptor's own offset is
 * never used. A file that fails to open keeps length 0 and yields empty reads.
 */
#include "library/window_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cadenza {

WindowStream::WindowStream(const std::filesystem::path& path) : name_(path.native()) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0) length_ = static_cast<long>(st.st_size);
}

WindowStream::~WindowStream() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t WindowStream::read_bytes(uint64_t at, unsigned char* dst, std::size_t n) {
    if (fd_ < 0 || at >= static_cast<uint64_t>(length_)) return 0;
    n = std::min<std::size_t>(n, static_cast<std::size_t>(static_cast<uint64_t>(length_) - at));
    return n == 0 ? 0 : read_at(static_cast<long>(at), reinterpret_cast<char*>(dst), n);
}

void WindowStream::seek(long offset, Position p) {
    long base = p == Beginning ? 0 : p == Current ? pos_ : length_;
    // A target before the start is ignored and the position stays as it was; one past the end is
    // accepted, and readBlock then answers an empty block.
    if (base + offset >= 0) pos_ = base + offset;
}

TagLib::ByteVector WindowStream::readBlock(unsigned long length) {
    if (fd_ < 0 || length == 0 || pos_ >= length_) return {};
    const auto n =
        static_cast<size_t>(std::min<unsigned long>(length, static_cast<unsigned long>(length_ - pos_)));
    TagLib::ByteVector out(static_cast<unsigned>(n), '\0');
    size_t got = read_at(pos_, out.data(), n);
    if (got < n) out.resize(static_cast<unsigned>(got));
    pos_ += static_cast<long>(got);
    return out;
}

std::size_t WindowStream::pread_all(long at, char* dst, std::size_t n) const {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd_, dst + done, n - done, static_cast<off_t>(at) + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

std::size_t WindowStream::read_at(long at, char* dst, std::size_t n) {
    // A hit needs the whole range inside the window: with 65536 bytes held from 0, a read of 10 at
    // 65530 would end at 65540, so the window is refilled from 65530.
    if (at >= window_at_ && at + static_cast<long>(n) <= window_at_ + static_cast<long>(window_len_)) {
        std::memcpy(dst, window_.get() + (at - window_at_), n);
        return n;
    }
    // A read this large goes straight into the caller's buffer and leaves the window as it was.
    if (n >= kWindow) return pread_all(at, dst, n);
    if (!window_) window_ = std::make_unique<char[]>(kWindow);
    window_at_ = at;
    window_len_ = pread_all(at, window_.get(), kWindow);
    size_t got = std::min(n, window_len_);
    std::memcpy(dst, window_.get(), got);
    return got;
}

} // namespace cadenza
