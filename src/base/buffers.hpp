#pragma once
// Large text buffers: the allocator of the JSON writers and of whole-file reads,
// and copies of long texts, both laid out on transparent huge pages where the
// system offers them.

#include <cstddef>
#include <string>
#include <string_view>

namespace cadenza {

// Allocator of the JSON writers' buffers. A buffer that reaches a megabyte is moved
// to a mapping of its own, advised to use transparent huge pages where the system
// offers them: a scan's reply and cache file run to megabytes, and faulting such a
// buffer in 4 KiB pages costs more than writing the JSON into it.
struct JsonBufferAllocator {
    static const bool kNeedFree = true;
    void* Malloc(std::size_t size);
    void* Realloc(void* original, std::size_t original_size, std::size_t new_size);
    static void Free(void* ptr);
};

// A copy of `text`. A copy of a megabyte or more is laid out on transparent huge
// pages where it can be, like the writers' own buffers.
std::string copy_to_string(std::string_view text);

} // namespace cadenza
