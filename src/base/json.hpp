#pragma once
// JSON conventions for everything the core reads and writes: one strict reader
// (valid UTF-8, no duplicate keys) and compact and pretty writers that never fail on
// bad text (invalid UTF-8 is replaced).

#include "base/buffers.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cadenza {

using JsonDoc = rapidjson::Document;
using JsonValue = rapidjson::Value;

// Bounds on what a document may hold, so that hostile input costs neither the
// stack nor unbounded memory. Every format the core reads nests a few levels.
struct JsonLimits {
    std::size_t max_depth = 256;
    // Arrays, objects and scalars together (keys not counted).
    std::size_t max_values = SIZE_MAX;
};

// Parses a whole JSON document. Rejects invalid UTF-8, a NUL byte anywhere,
// trailing content, any object with the same key twice, and a document beyond
// `limits`.
Result<JsonDoc> parse_json(std::string_view text, const JsonLimits& limits = {});

// Rewrites, in place, the numbers of a JSON text that rapidjson 1.1 misreads, each
// padded with blanks to its length so that error positions stay: one that rounds to
// zero and is written with a fraction or an exponent ("0e-30", "-0.000E5",
// "12.5e-340") becomes 0.0 (or -0.0), one beyond the largest double ("1.8e308")
// becomes 1e999, which the reader refuses as too big. Alone, rapidjson reads zero
// with an exponent as a huge or tiny non-zero value, reads outside its table of
// powers of ten near 1e-330, and reads numbers past the largest double as NaN or
// tiny negative values. Every reader runs this first (parse_json on a copy);
// strings are left alone. Answers whether anything was rewritten.
bool rewrite_extreme_numbers(char* text, std::size_t size);

// Typed member lookup on a parsed object; null when the key is absent.
const JsonValue* find_member(const JsonValue& obj, std::string_view key);
inline std::string_view as_view(const JsonValue& v) {
    return {v.GetString(), v.GetStringLength()};
}

using JsonBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, JsonBufferAllocator>;

// Streams JSON into a string. Strings are written lossily (invalid UTF-8 becomes
// U+FFFD) and non-finite numbers as null, so writing never fails.
template <class Base> class JsonWriter {
  public:
    JsonWriter() : JsonWriter(kInitialCapacity) {}
    // Starts with room for about `capacity` bytes: a large document then grows
    // without being copied over and over.
    explicit JsonWriter(std::size_t capacity)
        : buf_(nullptr, std::max(capacity, kInitialCapacity)), w_(buf_) {
        if constexpr (requires(Base b) { b.SetIndent(' ', 2); }) w_.SetIndent(' ', 2);
    }

    JsonWriter& begin_object() { return w_.StartObject(), *this; }
    JsonWriter& end_object() { return w_.EndObject(), *this; }
    JsonWriter& begin_array() { return w_.StartArray(), *this; }
    JsonWriter& end_array() { return w_.EndArray(), *this; }

    JsonWriter& key(std::string_view k) {
        if (is_valid_utf8(k)) {
            w_.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
        } else {
            auto fixed = lossy_utf8(k);
            w_.Key(fixed.data(), static_cast<rapidjson::SizeType>(fixed.size()));
        }
        return *this;
    }

    JsonWriter& value(std::string_view s) {
        if (is_valid_utf8(s)) {
            w_.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        } else {
            auto fixed = lossy_utf8(s);
            w_.String(fixed.data(), static_cast<rapidjson::SizeType>(fixed.size()));
        }
        return *this;
    }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(bool b) { return w_.Bool(b), *this; }
    template <std::integral I>
    requires(!std::same_as<I, bool>) JsonWriter& value(I n) {
        if constexpr (std::is_signed_v<I>)
            w_.Int64(static_cast<int64_t>(n));
        else
            w_.Uint64(static_cast<uint64_t>(n));
        return *this;
    }
    JsonWriter& value(double d);
    // A single-precision number written with the shortest text that reads back
    // as the same float (0.8f is written 0.8, not 0.800000011920929).
    JsonWriter& value_f32(float f);
    JsonWriter& null() { return w_.Null(), *this; }
    // Copies a parsed JSON value as it stands.
    JsonWriter& value(const JsonValue& v) {
        v.Accept(w_);
        return *this;
    }
    // Inserts text that is already serialised JSON.
    JsonWriter& raw(std::string_view json) {
        w_.RawValue(json.data(), json.size(), rapidjson::kObjectType);
        return *this;
    }
    template <class T> JsonWriter& value(const std::optional<T>& v) { return v ? value(*v) : null(); }

    template <class T> JsonWriter& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

    std::string take() { return copy_to_string(view()); }
    // The text so far, valid until the next write.
    std::string_view view() const { return {buf_.GetString(), buf_.GetSize()}; }

  private:
    static constexpr std::size_t kInitialCapacity = 256;
    JsonBuffer buf_;
    Base w_;
};

using JsonOut = JsonWriter<rapidjson::Writer<JsonBuffer>>;
using JsonPrettyOut = JsonWriter<rapidjson::PrettyWriter<JsonBuffer>>;

extern template class JsonWriter<rapidjson::Writer<JsonBuffer>>;
extern template class JsonWriter<rapidjson::PrettyWriter<JsonBuffer>>;

// Compact serialisation of a parsed value.
std::string to_json_text(const JsonValue& v);

// The error's display text as a JSON string: its whole wire form.
std::string to_json(const AppError& error);

// Escapes U+2028 and U+2029, which JSON allows inside strings but JavaScript source
// before ES2019 does not, so that serialiser output can be evaluated as a script.
std::string json_for_script(std::string_view json);

} // namespace cadenza
