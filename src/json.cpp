/*
 * Memory, text and file handling around rapidjson. JsonBufferAllocator takes large blocks from
 * huge-page mappings on Linux and the rest from malloc, and read_file_buffer grows its buffer
 * through it. parse_json checks syntax and encoding, then walks the finished tree for repeated
 * keys, so a lookup with find_member in its result is never ambiguous. write_file_atomic fills and
 * flushes a temporary file beside the target, then renames it over the target. Failures come back
 * as Result or Status values, or as null from the allocator.
 */
#include "json.hpp"

#include <rapidjson/error/en.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <unordered_set>
#include <vector>

namespace cadenza {

namespace {

// Every block starts with a header holding the length of its mapping, or 0 when it
// came from malloc; the header keeps the data 16-byte aligned.
constexpr std::size_t kHeader = 16;

// Reads or sets the header. It takes the start of the block, not the data pointer callers hold,
// which lies kHeader bytes further on.
std::size_t& mapping_length(void* block) {
    return *static_cast<std::size_t*>(block);
}

void* data_of(void* block) {
    return block ? static_cast<char*>(block) + kHeader : nullptr;
}

#ifdef __linux__
// Blocks of 1 MiB or more, header included, get their own mapping, whose length is a multiple of 2
// MiB.
constexpr std::size_t kMapFrom = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Rounds up to whole huge pages; the mask works because kHugePage is a power of two. 3 MiB becomes
// 4 MiB, and exactly 2 MiB stays as it is.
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
    // The header counts towards the limit: a request for 1048560 bytes reaches 1048576 with it and
    // is mapped.
    if (size + kHeader >= kMapFrom) return data_of(map_block(size + kHeader));
#endif
    void* block = std::malloc(size + kHeader);
    if (block) mapping_length(block) = 0;
    return data_of(block);
}

// On failure the answer is null and the original block stays valid and owned by the caller. A
// mapped block stays mapped however far it shrinks.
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
        // The rounding leaves slack: a 1 MiB request sits in a 2 MiB mapping and can grow to
        // 2097136 bytes in place.
        if (new_size + kHeader <= len) return original;
        const std::size_t grown_len = mapping_for(new_size + kHeader);
        // Remapping moves pages instead of copying bytes. The header travels along with the old
        // length, so it must be rewritten, or Free would unmap the wrong range.
        void* moved = ::mremap(block, len, grown_len, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        mapping_length(moved) = grown_len;
        return data_of(moved);
    }
    // A malloc block that crosses the limit cannot be remapped, so its contents are copied into a
    // new mapping. The original is freed only once that has succeeded.
    if (new_size + kHeader >= kMapFrom) {
        void* moved = Malloc(new_size);
        if (!moved) return nullptr;
        std::memcpy(moved, original, std::min(original_size, new_size));
        Free(original);
        return moved;
    }
#endif
    (void)len;
    // realloc carries the header along, so the zero that marks a malloc block survives the move.
    void* grown = std::realloc(block, new_size + kHeader);
    return data_of(grown);
}

void JsonBufferAllocator::Free(void* ptr) {
    if (!ptr) return;
    void* block = static_cast<char*>(ptr) - kHeader;
#ifdef __linux__
    // The header is the only record of how the block was obtained; munmap also needs the full
    // length.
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
    // Copies only after the advice, because pages are first backed when written. For large text
    // the capacity is already reserved, so this does not move the buffer away from the advised
    // range.
    out.assign(text);
    return out;
}

template class JsonWriter<rapidjson::Writer<JsonBuffer>>;
template class JsonWriter<rapidjson::PrettyWriter<JsonBuffer>>;

// JSON has no form for NaN or infinity, so both are written as null.
template <class Base> JsonWriter<Base>& JsonWriter<Base>::value(double d) {
    if (std::isfinite(d))
        w_.Double(d);
    else
        w_.Null();
    return *this;
}

// Formats the float itself, in the shortest form that reads back to the same float: 0.1f gives
// 0.1, where widening it to double would give 0.10000000149011612.
template <class Base> JsonWriter<Base>& JsonWriter<Base>::value_f32(float f) {
    if (!std::isfinite(f)) return null();
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    // Keep the number visibly a float, as the double writer does ("1.0", not "1").
    std::string out(text);
    // An exponent already marks a float, so 1e+20 stays as it is, while 1 becomes 1.0.
    if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    w_.RawValue(out.data(), out.size(), rapidjson::kNumberType);
    return *this;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_seq_len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point. C0 and C1 are left out
    // because they could only start overlong forms, and F5 upwards would pass 10FFFF.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, cp = c & 0x07;
    else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233, which is
        // U+00E9.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 for zero, and values past the Unicode range, such
    // as F4 90 80 80 for 110000.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    // Surrogates belong to UTF-16 and are not valid in UTF-8.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

std::string line_col(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
    size_t nl = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    size_t col = (nl == std::string_view::npos || offset == 0) ? offset + 1 : offset - nl;
    return "line " + std::to_string(line) + " column " + std::to_string(col);
}

// Finds a key that occurs twice in some object of the tree.
const JsonValue* find_duplicate_key(const JsonValue& v) {
    if (v.IsArray()) {
        for (auto& e : v.GetArray())
            if (auto* d = find_duplicate_key(e)) return d;
        return nullptr;
    }
    if (!v.IsObject()) return nullptr;
    auto obj = v.GetObject();
    // Small objects are compared pair by pair, at most 120 comparisons for 16 keys, without
    // allocating; larger ones use a hash set of views into the tree.
    if (obj.MemberCount() <= 16) {
        for (auto a = obj.MemberBegin(); a != obj.MemberEnd(); ++a)
            for (auto b = obj.MemberBegin(); b != a; ++b)
                if (as_view(a->name) == as_view(b->name)) return &a->name;
    } else {
        std::unordered_set<std::string_view> seen;
        seen.reserve(obj.MemberCount());
        for (auto& m : obj)
            if (!seen.insert(as_view(m.name)).second) return &m.name;
    }
    // Looks into nested values only after this object's own keys proved distinct; the recursion
    // goes as deep as the nesting.
    for (auto& m : obj)
        if (auto* d = find_duplicate_key(m.value)) return d;
    return nullptr;
}

} // namespace

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // Most text is ASCII: eight bytes at a time while no high bit is set.
        uint64_t word;
        while (i + sizeof word <= s.size()) {
            // memcpy allows the read at an unaligned position. The mask holds the high bit of all
            // eight bytes, so byte order does not matter.
            std::memcpy(&word, s.data() + i, sizeof word);
            if (word & 0x8080808080808080ull) break;
            i += sizeof word;
        }
        // The word loop can stop exactly at the end, where s[i] would be out of range.
        if (i == s.size()) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = utf8_seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Valid sequences are copied unchanged. An invalid byte becomes U+FFFD and the scan resumes at the
// next byte, so a cut-off E2 82 yields two replacement characters.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_seq_len(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The text needs no terminating NUL, since its length is passed. Empty text is an error, and so is
// invalid UTF-8 inside a string.
Result<JsonDoc> parse_json(std::string_view text) {
    JsonDoc doc;
    constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;
    doc.Parse<flags>(text.data(), text.size());
    if (doc.HasParseError()) {
        return fail(JsonError{std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at " +
                              line_col(text, doc.GetErrorOffset())});
    }
    // rapidjson keeps repeated members, and a lookup would silently take the first, so they are
    // refused here.
    if (auto* dup = find_duplicate_key(doc)) {
        return fail(JsonError{"duplicate field `" + std::string(as_view(*dup)) + "`"});
    }
    return doc;
}

// The key is referenced, not copied, for the lookup. The answer points into obj and is null when
// obj is not an object.
const JsonValue* find_member(const JsonValue& obj, std::string_view key) {
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(JsonValue(rapidjson::StringRef(key.data(), key.size())));
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

std::string to_json_text(const JsonValue& v) {
    JsonOut out;
    out.value(v);
    return out.take();
}

// U+2028 and U+2029 may stand raw in a JSON string, but older JavaScript treats them as line ends,
// which breaks a string literal. In valid JSON they occur only inside strings, so the escapes keep
// the value the same.
std::string json_for_script(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
        if (i + 2 < json.size() && json[i] == '\xE2' && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += json[i];
        }
    }
    return out;
}

// --- Files ---------------------------------------------------------------------

namespace {
// Must be called before the next system call: close may overwrite errno, which is why callers save
// the code first.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Writes a new file whole and flushes it to disk.
Status write_all(const std::filesystem::path& path, std::string_view text, int extra_flags) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0666);
    if (fd < 0) return fail(last_error());
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // write may take only part of the text, so the loop goes on from where it stopped; an
        // interrupted call is repeated.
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
    // The data must reach the disk before the caller renames the file, or a crash could leave the
    // new name on incomplete contents.
    if (::fsync(fd) != 0) {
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
        // The first call passes null and so allocates. On failure the old buffer still belongs to
        // text.data and is freed with it.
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
        // Without free room the read below would ask for zero bytes, and its answer of 0 would
        // pass for the end of the file. A 100-byte file starts with capacity 102: after reading
        // 100 bytes one is still free, so no growth is needed.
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
    // The NUL lies outside text.size; its byte was kept free by the capacity - 1 in the read.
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
    // A bare file name has no parent, so there is nothing to create.
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec);
    return {};
}

// The name stays in the target's directory, so the rename does not cross file systems. The process
// id separates processes and the counter separates calls: lib.json may become lib.json.1234.0.tmp.
std::filesystem::path unique_temp_path(const std::filesystem::path& path) {
    static std::atomic<uint64_t> counter{0};
    auto tmp = path;
    tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    return tmp;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view text) {
    if (auto st = create_parent_dirs(path); !st) return st;
    auto tmp = unique_temp_path(path);
    auto st = write_all(tmp, text, O_EXCL);
    // rename replaces the target in one step, so a reader opens either the old file or the
    // complete new one.
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(last_error());
    if (!st) ::unlink(tmp.c_str());
    return st;
}

} // namespace cadenza
