#pragma once
// Reading whole files, and the one way files are written: through a temporary file
// of a unique name renamed over the old file.

#include "base/buffers.hpp"
#include "base/error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace cadenza {

// Data files are read only when they are regular files: a FIFO, a device or a
// folder in a data file's place fails as unreadable instead of blocking or reading
// without end.
Result<std::string> read_text_file(const std::filesystem::path& path);
// A whole regular file of at most `max_bytes`. Errors name the reason, not the path.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

// A whole file in one buffer sized from its length and followed by a NUL, for
// in-place parsing. Files of a megabyte and more (the scan cache) land in a
// huge-page mapping from JsonBufferAllocator instead of being faulted in page by
// page.
struct FileBuffer {
    std::unique_ptr<char, decltype(&JsonBufferAllocator::Free)> data{nullptr, &JsonBufferAllocator::Free};
    std::size_t size = 0;
};
Result<FileBuffer> read_file_buffer(const std::filesystem::path& path);
// Creates the parent folder and its ancestors (0777 before the umask).
Status create_parent_dirs(const std::filesystem::path& path);
// A name beside `path` that no other writer in this or another process uses at the
// same time: "<file name>.<process id>.<counter>.tmp".
std::filesystem::path unique_temp_path(const std::filesystem::path& path);
// Writes the text to a fresh temporary file beside `path` (created exclusively),
// flushes it to disk and renames it over `path`, so that a reader sees the old file
// or the new one, never a part of either, and a crash leaves at most a stray
// temporary file. A failed write leaves the old file untouched and removes the
// temporary one. With Flush::No the new file is not flushed first (a crash may then
// leave it empty under its final name): covers, of which a scan writes thousands.
enum class Flush { Yes, No };
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, Flush flush = Flush::Yes);

// The process id inside a temporary name of some other form than
// unique_temp_path's (an older writer's), or nothing.
using TemporaryOwner = std::optional<pid_t> (*)(std::string_view name);

// Removes the temporary files that writers killed mid-save left in `dir`: names of
// unique_temp_path's form (or of `older_form`) whose process has ended, or that have
// not changed for an hour. Another running process's save in progress is left alone.
void remove_stale_temporaries(const std::filesystem::path& dir, TemporaryOwner older_form = nullptr);

} // namespace cadenza
