#pragma once
// Read-only file stream for TagLib that answers seek, tell and length from memory
// and reads through a 64 KiB window with pread. TagLib's own stream asks the system
// for each of those, dozens of calls per file; here a small file costs one read, a
// large one a read at its head and one at its tail.
//
// Threads: one stream belongs to one reader at a time.

#include <taglib/tiostream.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace cadenza {

class WindowStream final : public TagLib::IOStream {
  public:
    explicit WindowStream(const std::filesystem::path& path);
    ~WindowStream() override;
    WindowStream(const WindowStream&) = delete;
    WindowStream& operator=(const WindowStream&) = delete;

    // Reads up to `n` bytes at `at`, leaving the stream's position alone; answers
    // how many were read.
    std::size_t read_bytes(uint64_t at, unsigned char* dst, std::size_t n);
    uint64_t size() const { return static_cast<uint64_t>(length_); }

    TagLib::FileName name() const override { return name_.c_str(); }
    bool readOnly() const override { return true; }
    bool isOpen() const override { return fd_ >= 0; }
    long tell() const override { return pos_; }
    long length() override { return length_; }
    void seek(long offset, Position p) override;
    TagLib::ByteVector readBlock(unsigned long length) override;

    // Tags are only read here.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    void truncate(long) override {}

  private:
    static constexpr std::size_t kWindow = 64 * 1024;

    std::size_t pread_all(long at, char* dst, std::size_t n) const;
    std::size_t read_at(long at, char* dst, std::size_t n);

    std::string name_;
    int fd_ = -1;
    long length_ = 0;
    long pos_ = 0;
    std::unique_ptr<char[]> window_;
    long window_at_ = 0;
    std::size_t window_len_ = 0;
};

} // namespace cadenza
