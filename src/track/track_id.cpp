#include "track/track_id.hpp"

#include "base/utf8.hpp"

namespace cadenza {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the UTF-8 sequence that starts at s[i] when it is valid (by the same
// rules as is_valid_utf8), else 0.
size_t valid_sequence_at(std::string_view s, size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t n = lead < 0x80                    ? 1
               : lead >= 0xC2 && lead <= 0xDF ? 2
               : lead >= 0xE0 && lead <= 0xEF ? 3
               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                              : 0;
    if (n == 0 || i + n > s.size()) return 0;
    return n == 1 || is_valid_utf8(s.substr(i, n)) ? n : 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

std::string track_id_for_path(std::string_view rel) {
    if (rel.find('\\') == std::string_view::npos && is_valid_utf8(rel)) return std::string(rel);
    std::string id;
    id.reserve(rel.size() + 8);
    for (size_t i = 0; i < rel.size();) {
        if (rel[i] == '\\') {
            id += "\\\\";
            ++i;
        } else if (size_t n = valid_sequence_at(rel, i)) {
            id.append(rel.substr(i, n));
            i += n;
        } else {
            const auto byte = static_cast<unsigned char>(rel[i]);
            id += "\\x";
            id += kHex[byte >> 4];
            id += kHex[byte & 0xF];
            ++i;
        }
    }
    return id;
}

std::optional<std::string> track_path_for_id(std::string_view id) {
    if (id.find('\\') == std::string_view::npos) return std::string(id);
    std::string path;
    path.reserve(id.size());
    for (size_t i = 0; i < id.size(); ++i) {
        if (id[i] != '\\') {
            path += id[i];
            continue;
        }
        if (i + 1 < id.size() && id[i + 1] == '\\') {
            path += '\\';
            i += 1;
            continue;
        }
        if (i + 3 >= id.size() || id[i + 1] != 'x') return std::nullopt;
        int hi = hex_value(id[i + 2]), lo = hex_value(id[i + 3]);
        if (hi < 0 || lo < 0) return std::nullopt;
        path += static_cast<char>(hi << 4 | lo);
        i += 3;
    }
    // Only the form track_id_for_path writes names a file: an id escaping a byte
    // that needed no escape would be a second id of the same file.
    if (track_id_for_path(path) != id) return std::nullopt;
    return path;
}

} // namespace cadenza
