#include "library/id3_frames.hpp"

#include "base/utf8.hpp"

#include <taglib/id3v1genres.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace cadenza {

namespace {

enum class Field { None, Title, Artist, Album, Genre, Year, Picture };

uint32_t big_endian(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// A 28-bit size written 7 bits a byte; nothing when a byte has its top bit set.
std::optional<uint32_t> synchsafe(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (p[i] & 0x80) return std::nullopt;
        v = v << 7 | p[i];
    }
    return v;
}

// Undoes unsynchronisation: every 0xFF 0x00 pair was written for a lone 0xFF.
void resynchronise(std::vector<unsigned char>& data) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[out++] = data[i];
        if (data[i] == 0xFF && i + 1 < data.size() && data[i + 1] == 0x00) ++i;
    }
    data.resize(out);
}

Field field_of(std::string_view id) {
    if (id == "TIT2" || id == "TT2") return Field::Title;
    if (id == "TPE1" || id == "TP1") return Field::Artist;
    if (id == "TALB" || id == "TAL") return Field::Album;
    if (id == "TCON" || id == "TCO") return Field::Genre;
    if (id == "TDRC" || id == "TYER" || id == "TYE") return Field::Year;
    if (id == "APIC" || id == "PIC") return Field::Picture;
    return Field::None;
}

bool wanted(const Id3Wants& w, const Id3Fields& got, Field f) {
    switch (f) {
    case Field::Title:
        return w.title && !got.title;
    case Field::Artist:
        return w.artist && !got.artist;
    case Field::Album:
        return w.album && !got.album;
    case Field::Genre:
        return w.genre && !got.genre;
    case Field::Year:
        return w.year && !got.year;
    case Field::Picture:
        return w.picture && !got.picture;
    case Field::None:
        break;
    }
    return false;
}

bool all_found(const Id3Wants& w, const Id3Fields& got) {
    for (Field f : {Field::Title, Field::Artist, Field::Album, Field::Genre, Field::Year, Field::Picture})
        if (wanted(w, got, f)) return false;
    return true;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The end of the text that starts at `from` in the given encoding: the offset of
// its terminator (a NUL, or a NUL pair on a 16-bit boundary), or the data's end.
std::size_t text_end(std::span<const unsigned char> d, std::size_t from, uint8_t encoding) {
    if (encoding == 1 || encoding == 2) {
        for (std::size_t i = from; i + 1 < d.size(); i += 2)
            if (d[i] == 0 && d[i + 1] == 0) return i;
        return d.size();
    }
    for (std::size_t i = from; i < d.size(); ++i)
        if (d[i] == 0) return i;
    return d.size();
}

// One text in the given encoding as UTF-8. UTF-16 without a byte-order mark is
// read in the order of the last mark seen, little-endian before any: that is how
// the writers that leave it out write it.
std::string decode_text(std::span<const unsigned char> t, uint8_t encoding, bool& little_endian) {
    std::string out;
    if (encoding == 0) {
        for (unsigned char c : t)
            append_utf8(out, c);
        return out;
    }
    if (encoding == 3) {
        std::string_view s(reinterpret_cast<const char*>(t.data()), t.size());
        return is_valid_utf8(s) ? std::string(s) : lossy_utf8(s);
    }
    std::size_t i = 0;
    if (encoding == 2) {
        little_endian = false;
    } else if (t.size() >= 2 && ((t[0] == 0xFF && t[1] == 0xFE) || (t[0] == 0xFE && t[1] == 0xFF))) {
        little_endian = t[0] == 0xFF;
        i = 2;
    }
    auto unit = [&](std::size_t k) -> uint32_t {
        return little_endian ? (t[k] | t[k + 1] << 8) : (t[k] << 8 | t[k + 1]);
    };
    for (; i + 1 < t.size(); i += 2) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < t.size()) {
            uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    return out;
}

// The non-empty values of a text frame, in order.
std::vector<std::string> text_values(std::span<const unsigned char> d) {
    std::vector<std::string> values;
    if (d.empty() || d[0] > 3) return values;
    const uint8_t encoding = d[0];
    const std::size_t terminator = encoding == 1 || encoding == 2 ? 2 : 1;
    bool little_endian = true;
    for (std::size_t pos = 1; pos < d.size();) {
        std::size_t end = text_end(d, pos, encoding);
        auto value = decode_text(d.subspan(pos, end - pos), encoding, little_endian);
        if (!value.empty()) values.push_back(std::move(value));
        pos = end + terminator;
    }
    return values;
}

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values)
        out += (out.empty() ? "" : " ") + v;
    return out;
}

std::optional<int> small_number(std::string_view s) {
    if (s.empty() || s.size() > 3 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoi(std::string(s));
}

// Genre values as the tag library shows them: ID3v1 genre numbers, alone or in
// the "(17)" references of older tags, become names; repeats are dropped.
std::string genre_text(const std::vector<std::string>& values) {
    std::vector<std::string> genres;
    auto add = [&](std::string g) {
        if (!g.empty() && std::find(genres.begin(), genres.end(), g) == genres.end())
            genres.push_back(std::move(g));
    };
    auto named = [](int n) { return TagLib::ID3v1::genre(n).to8Bit(true); };
    for (std::string_view v : values) {
        while (v.size() > 2 && v[0] == '(' && v[1] != '(') {
            auto close = v.find(')');
            if (close == std::string_view::npos) break;
            auto ref = v.substr(1, close - 1);
            if (ref == "RX")
                add("Remix");
            else if (ref == "CR")
                add("Cover");
            else if (auto n = small_number(ref))
                add(named(*n));
            else
                break;
            v.remove_prefix(close + 1);
        }
        if (v.starts_with("((")) v.remove_prefix(1);
        if (auto n = small_number(v))
            add(named(*n));
        else
            add(std::string(v));
    }
    return joined(genres);
}

// The year at the start of a date ("2004", "2004-11-02"), as the tag library reads
// its first four characters.
std::optional<uint32_t> year_of(const std::vector<std::string>& values) {
    if (values.empty()) return std::nullopt;
    std::string_view v = values.front();
    uint32_t year = 0;
    for (std::size_t i = 0; i < v.size() && i < 4 && v[i] >= '0' && v[i] <= '9'; ++i)
        year = year * 10 + static_cast<uint32_t>(v[i] - '0');
    return year > 0 ? std::optional<uint32_t>(year) : std::nullopt;
}

std::optional<Id3Picture> picture_of(std::span<const unsigned char> d, bool v22) {
    if (d.size() < 2 || d[0] > 3) return std::nullopt;
    const uint8_t encoding = d[0];
    Id3Picture pic;
    std::size_t pos;
    if (v22) {
        if (d.size() < 5) return std::nullopt;
        pic.mime.assign(reinterpret_cast<const char*>(d.data() + 1), 3);
        pos = 4;
    } else {
        std::size_t end = text_end(d, 1, 0);
        if (end == d.size()) return std::nullopt;
        pic.mime.assign(reinterpret_cast<const char*>(d.data() + 1), end - 1);
        pos = end + 1;
    }
    ++pos; // the picture type
    if (pos > d.size()) return std::nullopt;
    std::size_t desc_end = text_end(d, pos, encoding);
    pos = desc_end + (encoding == 1 || encoding == 2 ? 2 : 1);
    if (pos >= d.size()) return std::nullopt;
    pic.bytes.assign(d.begin() + static_cast<std::ptrdiff_t>(pos), d.end());
    return pic;
}

void take(Id3Fields& got, Field f, std::span<const unsigned char> d, bool v22) {
    if (f == Field::Picture) {
        got.picture = picture_of(d, v22);
        return;
    }
    auto values = text_values(d);
    switch (f) {
    case Field::Title:
        got.title = joined(values);
        break;
    case Field::Artist:
        got.artist = joined(values);
        break;
    case Field::Album:
        got.album = joined(values);
        break;
    case Field::Genre:
        got.genre = genre_text(values);
        break;
    case Field::Year:
        got.year = year_of(values);
        break;
    default:
        break;
    }
}

struct Tag {
    int major = 0;
    bool unsynchronised = false;
    uint64_t begin = 0; // first frame
    uint64_t end = 0;   // end of the frames (padding included)
};

// Walks the frames between `tag.begin` and `tag.end`, as `read` gives them.
Id3Fields walk(const ReadAt& read, const Tag& tag, Id3Wants wants) {
    Id3Fields got;
    const bool v22 = tag.major == 2;
    const std::size_t header_size = v22 ? 6 : 10;
    uint64_t pos = tag.begin;
    std::vector<unsigned char> data;
    while (pos + header_size <= tag.end && !all_found(wants, got)) {
        unsigned char h[10];
        if (read(pos, h, header_size) < header_size) break;
        if (h[0] == 0) break; // padding
        const std::size_t id_size = v22 ? 3 : 4;
        if (!std::all_of(h, h + id_size,
                         [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
            break;
        uint32_t size;
        if (v22)
            size = big_endian(h + 3, 3);
        else if (tag.major == 4)
            // Some writers put plain sizes in v2.4 tags; a byte with its top bit set
            // can only be one of those.
            size = synchsafe(h + 4).value_or(big_endian(h + 4, 4));
        else
            size = big_endian(h + 4, 4);
        const uint8_t format = v22 ? 0 : h[9];
        const uint64_t data_at = pos + header_size;
        pos = data_at + size;
        // A frame of size 0 holds nothing and does not end the tag.
        if (size == 0) continue;
        const Field field = field_of(std::string_view(reinterpret_cast<const char*>(h), id_size));
        if (!wanted(wants, got, field)) continue;

        // A frame that runs past the tag's end keeps what lies inside it.
        data.resize(static_cast<std::size_t>(std::min<uint64_t>(size, tag.end - data_at)));
        if (data.empty()) continue;
        data.resize(read(data_at, data.data(), data.size()));
        // ... but a picture cut short is a broken picture, not a cover.
        if (field == Field::Picture && data.size() < size) continue;
        std::size_t skip = 0;
        bool unsync = false;
        if (tag.major == 3) {
            if (format & 0xC0) continue; // compressed or encrypted
            if (format & 0x20) skip = 1; // group id
        } else if (tag.major == 4) {
            if (format & 0x0C) continue; // compressed or encrypted
            skip = (format & 0x40 ? 1 : 0) + (format & 0x01 ? 4 : 0);
            unsync = tag.unsynchronised || (format & 0x02);
        }
        if (skip >= data.size()) continue;
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(skip));
        if (unsync) resynchronise(data);
        take(got, field, data, v22);
    }
    return got;
}

} // namespace

Id3Fields read_id3v2_fields(const ReadAt& read, uint64_t file_size, Id3Wants wants) {
    unsigned char h[10];
    if (file_size < 10 || read(0, h, 10) < 10 || std::memcmp(h, "ID3", 3) != 0) return {};
    Tag tag;
    tag.major = h[3];
    const uint8_t flags = h[5];
    auto size = synchsafe(h + 6);
    if (tag.major < 2 || tag.major > 4 || !size) return {};
    if (tag.major == 2 && (flags & 0x40)) return {}; // a compressed v2.2 tag
    tag.unsynchronised = flags & 0x80;
    tag.begin = 10;
    tag.end = std::min<uint64_t>(10 + *size, file_size);

    // v2.2 and v2.3 unsynchronise the whole tag: it is read at once and restored.
    std::vector<unsigned char> whole;
    ReadAt from_memory = [&whole](uint64_t at, unsigned char* dst, std::size_t n) -> std::size_t {
        if (at >= whole.size()) return 0;
        n = std::min<std::size_t>(n, whole.size() - static_cast<std::size_t>(at));
        std::memcpy(dst, whole.data() + at, n);
        return n;
    };
    const ReadAt* source = &read;
    if (tag.unsynchronised && tag.major < 4) {
        if (tag.end <= tag.begin) return {};
        whole.resize(static_cast<std::size_t>(tag.end - tag.begin));
        whole.resize(read(tag.begin, whole.data(), whole.size()));
        resynchronise(whole);
        tag.begin = 0;
        tag.end = whole.size();
        source = &from_memory;
    }

    if (flags & 0x40 && tag.major >= 3) {
        unsigned char e[4];
        if ((*source)(tag.begin, e, 4) < 4) return {};
        // v2.3 counts the extended header without its size field, v2.4 with it.
        uint64_t ext =
            tag.major == 3 ? 4 + uint64_t{big_endian(e, 4)} : synchsafe(e).value_or(big_endian(e, 4));
        tag.begin += ext;
    }
    if (tag.begin >= tag.end) return {};
    return walk(*source, tag, wants);
}

std::span<const unsigned char> without_stray_nuls(std::span<const unsigned char> bytes) {
    std::size_t nuls = 0;
    while (nuls < bytes.size() && bytes[nuls] == 0)
        ++nuls;
    if (nuls == 0) return bytes;
    auto rest = bytes.subspan(nuls);
    auto starts = [&](std::initializer_list<unsigned char> sig) {
        return rest.size() >= sig.size() && std::equal(sig.begin(), sig.end(), rest.begin());
    };
    if (starts({0xFF, 0xD8, 0xFF}) || starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) ||
        starts({'G', 'I', 'F', '8'}))
        return rest;
    return bytes;
}

} // namespace cadenza
