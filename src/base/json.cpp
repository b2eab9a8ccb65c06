#include "base/json.hpp"

#include <rapidjson/error/en.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace cadenza {

template class JsonWriter<rapidjson::Writer<JsonBuffer>>;
template class JsonWriter<rapidjson::PrettyWriter<JsonBuffer>>;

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

Result<JsonDoc> parse_json(std::string_view text) {
    JsonDoc doc;
    constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;
    doc.Parse<flags>(text.data(), text.size());
    if (doc.HasParseError()) {
        return fail(JsonError{std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at " +
                              line_col(text, doc.GetErrorOffset())});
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
