#include "base/json.hpp"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace cadenza {

template <class Base> JsonWriter<Base>& JsonWriter<Base>::value(double d) {
    if (std::isfinite(d))
        w_.Double(d);
    else
        w_.Null();
    return *this;
}

template <class Base> JsonWriter<Base>& JsonWriter<Base>::value_f32(float f) {
    if (!std::isfinite(f)) return null();
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    // Keep the number visibly a float, as the double writer does ("1.0", not "1").
    std::string out(text);
    if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    w_.RawValue(out.data(), out.size(), rapidjson::kNumberType);
    return *this;
}

// After the member definitions, so that the instantiations include them.
template class JsonWriter<rapidjson::Writer<JsonBuffer>>;
template class JsonWriter<rapidjson::PrettyWriter<JsonBuffer>>;

namespace {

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
    for (auto& m : obj)
        if (auto* d = find_duplicate_key(m.value)) return d;
    return nullptr;
}

} // namespace

namespace {

// Builds the document from the reader's events while counting nesting and values;
// answering false stops the reader at once.
class LimitedHandler {
  public:
    LimitedHandler(JsonDoc& doc, const JsonLimits& limits) : doc_(doc), limits_(limits) {}

    bool Null() { return value() && doc_.Null(); }
    bool Bool(bool b) { return value() && doc_.Bool(b); }
    bool Int(int i) { return value() && doc_.Int(i); }
    bool Uint(unsigned i) { return value() && doc_.Uint(i); }
    bool Int64(int64_t i) { return value() && doc_.Int64(i); }
    bool Uint64(uint64_t i) { return value() && doc_.Uint64(i); }
    bool Double(double d) { return value() && doc_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
        return value() && doc_.RawNumber(s, n, copy);
    }
    bool String(const char* s, rapidjson::SizeType n, bool copy) {
        return value() && doc_.String(s, n, copy);
    }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
    bool StartObject() { return open() && doc_.StartObject(); }
    bool EndObject(rapidjson::SizeType n) { return --depth_, doc_.EndObject(n); }
    bool StartArray() { return open() && doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { return --depth_, doc_.EndArray(n); }

    // Why the handler stopped the reader, if it did.
    const char* refusal = nullptr;

  private:
    bool value() {
        if (++values_ <= limits_.max_values) return true;
        refusal = "too many values";
        return false;
    }
    bool open() {
        if (!value()) return false;
        if (++depth_ <= limits_.max_depth) return true;
        refusal = "nested too deeply";
        return false;
    }

    JsonDoc& doc_;
    const JsonLimits& limits_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number of at least 1e308 is beyond the largest double. Digits past the
// 800th cannot change that.
bool overflows(std::string_view number) {
    number = number.substr(0, 800);
    double d = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    return ec == std::errc::result_out_of_range || std::isinf(d);
}

// Whether a number below 1e-320 rounds to zero (rapidjson reads some of those, just
// below the smallest double, as NaN).
bool underflows(std::string_view number) {
    number = number.substr(0, 800);
    double d = 1.0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    return (ec == std::errc() && d == 0.0) || (ec == std::errc::result_out_of_range && d == 1.0);
}

bool is_number_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
}

// Calls f(offset, length, too_big) for every number outside strings, written with a
// fraction or an exponent, that rapidjson would misread: zero or below 1e-327 in
// magnitude (too_big false; plain "0.0" and "-0.0" are read right), or beyond the
// largest double (too_big true). A number is taken as far as the reader takes it,
// whatever follows it.
template <class F> void for_each_extreme_number(std::string_view text, F&& f) {
    const size_t n = text.size();
    bool in_string = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if ((c != '-' && !is_digit(c)) || (i > 0 && is_number_char(text[i - 1]))) continue;
        size_t j = i + (c == '-');
        if (j >= n || !is_digit(text[j])) continue;
        // The decimal exponent of the first significant digit: the value is below
        // 10^magnitude. Saturated, so that no exponent overflows it.
        constexpr long kFar = 1'000'000;
        long magnitude = 0;
        bool significant = false;
        if (text[j] == '0') {
            ++j;
        } else {
            significant = true;
            for (; j < n && is_digit(text[j]); ++j)
                magnitude = std::min(magnitude + 1, kFar);
        }
        bool fraction_or_exponent = false;
        if (j < n && text[j] == '.') {
            size_t k = j + 1;
            for (; k < n && is_digit(text[k]); ++k) {
                if (!significant && text[k] != '0') significant = true;
                if (!significant) magnitude = std::max(magnitude - 1, -kFar);
            }
            if (k == j + 1) {
                i = k - 1;
                continue;
            }
            j = k;
            fraction_or_exponent = true;
        }
        if (j < n && (text[j] == 'e' || text[j] == 'E')) {
            size_t k = j + 1;
            const bool negative = k < n && text[k] == '-';
            if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
            const size_t digits = k;
            long exponent = 0;
            for (; k < n && is_digit(text[k]); ++k)
                exponent = std::min(exponent * 10 + (text[k] - '0'), kFar);
            if (k == digits) {
                i = k - 1;
                continue;
            }
            magnitude += negative ? -exponent : exponent;
            j = k;
            fraction_or_exponent = true;
        }
        const std::string_view number = text.substr(i, j - i);
        if (fraction_or_exponent && (!significant || magnitude <= -327 || (magnitude <= -320 && underflows(number))) &&
            number != "0.0" && number != "-0.0")
            f(i, j - i, false);
        else if (fraction_or_exponent && magnitude >= 309 && overflows(number))
            f(i, j - i, true);
        i = j - 1;
    }
}

} // namespace

bool rewrite_extreme_numbers(char* text, std::size_t size) {
    bool rewritten = false;
    for_each_extreme_number(std::string_view(text, size), [&](size_t at, size_t length, bool too_big) {
        const bool minus = text[at] == '-';
        // Beyond the largest double: a number the reader refuses as too big, at the
        // same place. Every such number is at least five characters long ("2e308").
        // A zero directly followed by what cannot follow a number ("0e2e-91") stays
        // an integer, so that the rest does not join it and the text stays invalid.
        const bool glued = at + length < size && is_number_char(text[at + length]);
        const std::string_view with = too_big ? (minus ? "-1e999" : "1e999")
                                      : glued ? (minus ? "-0" : "0")
                                              : (minus ? "-0.0" : "0.0");
        std::fill(std::copy(with.begin(), with.end(), text + at), text + at + length, ' ');
        rewritten = true;
    });
    return rewritten;
}

Result<JsonDoc> parse_json(std::string_view text, const JsonLimits& limits) {
    // The reader takes a NUL for the end of the text: the rest would be ignored.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(JsonError{"NUL byte at " + line_col(text, nul)});
    std::string rewritten;
    bool extreme = false;
    for_each_extreme_number(text, [&](size_t, size_t, bool) { extreme = true; });
    if (extreme) {
        rewritten.assign(text);
        rewrite_extreme_numbers(rewritten.data(), rewritten.size());
        text = rewritten;
    }
    JsonDoc doc;
    LimitedHandler handler(doc, limits);
    rapidjson::ParseResult result;
    // The iterative reader keeps its own stack on the heap: no recursion, whatever
    // the nesting, before the handler refuses it.
    auto generate = [&](JsonDoc&) {
        constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag |
                                   rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;
        rapidjson::MemoryStream memory(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(memory);
        rapidjson::Reader reader;
        result = reader.Parse<flags>(in, handler);
        return !result.IsError();
    };
    doc.Populate(generate);
    if (result.IsError()) {
        std::string what = handler.refusal ? handler.refusal : rapidjson::GetParseError_En(result.Code());
        return fail(JsonError{what + " at " + line_col(text, result.Offset())});
    }
    if (auto* dup = find_duplicate_key(doc)) {
        return fail(JsonError{"duplicate field `" + std::string(as_view(*dup)) + "`"});
    }
    return doc;
}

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

std::string to_json(const AppError& error) {
    JsonOut out;
    out.value(error.display());
    return out.take();
}

} // namespace cadenza
