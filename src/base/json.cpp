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

} // namespace

Result<JsonDoc> parse_json(std::string_view text, const JsonLimits& limits) {
    // The reader takes a NUL for the end of the text: the rest would be ignored.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(JsonError{"NUL byte at " + line_col(text, nul)});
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
