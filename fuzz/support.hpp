#pragma once
// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace cadenza::fuzz {

// A scratch folder of this process under /tmp, made on first use and removed at
// exit.
const std::filesystem::path& scratch_dir();

// Replaces the file `name` of the scratch folder with `bytes` and answers its path.
// One file per name and process, rewritten for every input.
std::filesystem::path write_scratch_file(std::string_view name, const uint8_t* data, std::size_t size);

} // namespace cadenza::fuzz
