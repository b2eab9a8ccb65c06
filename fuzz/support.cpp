/*
 * Gives the fuzz targets one scratch folder per process and writes their input files into it. The
 * first call creates the folder and registers its removal; failures to create or write abort.
 */
#include "support.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace cadenza::fuzz {

namespace fs = std::filesystem;

namespace {
void remove_scratch() {
    std::error_code ec;
    fs::remove_all(scratch_dir(), ec);
}
} // namespace

const fs::path& scratch_dir() {
    static const fs::path dir = [] {
        std::string tmpl = "/tmp/cadenza-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        return fs::path(tmpl);
    }();
    // Registered after `dir` is built, so at exit remove_scratch runs before `dir` is destroyed
    // and can still use it.
    static const bool registered = (std::atexit(remove_scratch), true);
    (void)registered;
    return dir;
}

fs::path write_scratch_file(std::string_view name, const uint8_t* data, std::size_t size) {
    fs::path path = scratch_dir() / std::string(name);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::abort();
    }
    // An empty input skips the write; "wb" has already truncated the file.
    if (size && std::fwrite(data, 1, size, f) != size) {
        std::perror(path.c_str());
        std::abort();
    }
    std::fclose(f);
    return path;
}

} // namespace cadenza::fuzz
