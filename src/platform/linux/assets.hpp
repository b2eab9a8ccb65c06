#pragma once
// The file side of the asset protocol: the page may load, as images, the files
// inside the covers folder and nothing else of the disk. The page names a file by
// its absolute path (percent-encoded into one URL segment); the path must lie under
// the covers folder, and the rest of it is resolved beneath that folder by the
// kernel (openat2 with RESOLVE_BENEATH), so `..` and symbolic links cannot lead out.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace cadenza {

// Why a request was refused; the shell answers 404 for NotFound, else 403.
enum class AssetRefusal { BadRequest, OutsideScope, NotFound, TooLarge };

struct AssetFile {
    std::string bytes;
    std::string content_type;
};

// Largest file served: covers are small, and a huge file is not a cover.
inline constexpr std::size_t kMaxAssetBytes = 32u << 20;

// Decodes %XX escapes. Refuses a malformed escape and an encoded NUL.
std::expected<std::string, AssetRefusal> percent_decode(std::string_view text);

// Reads the file `requested` (an absolute path) when it lies inside `covers_dir`.
std::expected<AssetFile, AssetRefusal> read_asset(const std::filesystem::path& covers_dir,
                                                  const std::filesystem::path& requested);

// The image type by the file's first bytes; "application/octet-stream" when unknown.
std::string image_content_type(std::string_view bytes);

} // namespace cadenza
