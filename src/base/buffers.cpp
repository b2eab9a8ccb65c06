#include "base/buffers.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace cadenza {

namespace {

// Every block starts with a header holding the length of its mapping, or 0 when it
// came from malloc; the header keeps the data 16-byte aligned.
constexpr std::size_t kHeader = 16;

std::size_t& mapping_length(void* block) {
    return *static_cast<std::size_t*>(block);
}

void* data_of(void* block) {
    return block ? static_cast<char*>(block) + kHeader : nullptr;
}

#ifdef __linux__
constexpr std::size_t kMapFrom = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapping_for(std::size_t bytes) {
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

void* map_block(std::size_t bytes) {
    const std::size_t len = mapping_for(bytes);
    void* block = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    ::madvise(block, len, MADV_HUGEPAGE); // advice only: refused where there are none
    mapping_length(block) = len;
    return block;
}
#endif

} // namespace

void* JsonBufferAllocator::Malloc(std::size_t size) {
    if (size == 0) return nullptr;
#ifdef __linux__
    if (size + kHeader >= kMapFrom) return data_of(map_block(size + kHeader));
#endif
    void* block = std::malloc(size + kHeader);
    if (block) mapping_length(block) = 0;
    return data_of(block);
}

void* JsonBufferAllocator::Realloc(void* original, std::size_t original_size, std::size_t new_size) {
    if (!original) return Malloc(new_size);
    if (new_size == 0) {
        Free(original);
        return nullptr;
    }
    void* block = static_cast<char*>(original) - kHeader;
    const std::size_t len = mapping_length(block);
#ifdef __linux__
    if (len != 0) {
        if (new_size + kHeader <= len) return original;
        const std::size_t grown_len = mapping_for(new_size + kHeader);
        void* moved = ::mremap(block, len, grown_len, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        mapping_length(moved) = grown_len;
        return data_of(moved);
    }
    if (new_size + kHeader >= kMapFrom) {
        void* moved = Malloc(new_size);
        if (!moved) return nullptr;
        std::memcpy(moved, original, std::min(original_size, new_size));
        Free(original);
        return moved;
    }
#endif
    (void)len;
    void* grown = std::realloc(block, new_size + kHeader);
    return data_of(grown);
}

void JsonBufferAllocator::Free(void* ptr) {
    if (!ptr) return;
    void* block = static_cast<char*>(ptr) - kHeader;
#ifdef __linux__
    if (const std::size_t len = mapping_length(block)) {
        ::munmap(block, len);
        return;
    }
#endif
    std::free(block);
}

std::string copy_to_string(std::string_view text) {
    std::string out;
#ifdef __linux__
    if (text.size() >= kMapFrom) {
        // malloc gives a buffer this large a mapping of its own: advise the whole
        // huge pages inside it, with a huge page to spare so that they cover all
        // but the head of the text.
        out.reserve(mapping_for(text.size()) + kHugePage);
        const auto at = reinterpret_cast<std::uintptr_t>(out.data());
        const std::uintptr_t first = (at + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t last = (at + out.capacity()) & ~(kHugePage - 1);
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    out.assign(text);
    return out;
}

} // namespace cadenza
