#pragma once
// Temporary folders and environment changes that undo themselves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cadenza::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points XDG_DATA_HOME and XDG_CACHE_HOME at fresh folders for one test.
struct TempAppDirs {
    TempDir root;
    ScopedEnv data{"XDG_DATA_HOME", (root.path() / "data").string()};
    ScopedEnv cache{"XDG_CACHE_HOME", (root.path() / "cache").string()};
    std::filesystem::path data_dir() const { return root.path() / "data" / "com.cadenza.app"; }
    std::filesystem::path cache_dir() const { return root.path() / "cache" / "com.cadenza.app"; }
};

// Limits the size of the files this process writes, as a full disk or a crash in
// the middle of a write would: a write past `bytes` fails (SIGXFSZ is ignored
// meanwhile). Only for single-threaded tests.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    std::uint64_t old_soft_;
    void (*old_handler_)(int);
};

// The names of the entries of a folder, sorted.
std::vector<std::string> folder_entries(const std::filesystem::path& dir);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

} // namespace cadenza::test
