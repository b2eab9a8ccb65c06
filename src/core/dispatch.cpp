/*
 * Turns a named call with JSON arguments into one reply. A call passes name lookup, then
 * check_call, then run_handler, and a failure at one of these steps becomes an error text for the
 * same reply callback. Apart from arg_json_opt, the arg_ accessors read members without testing
 * them and rely on check_call having accepted the same object first. Queued calls keep a pointer
 * to their CommandSpec and a reference to App, so the table and the handle must outlive the async
 * work.
 */
#include "core/dispatch.hpp"

#include "base/log.hpp"
#include "base/pools.hpp"
#include "core/app.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace cadenza {

// The index borrows the names and points into commands_, so the vector must not change after this
// loop. Of two commands with the same name, emplace keeps the first.
CommandTable::CommandTable(std::vector<CommandSpec> commands) : commands_(std::move(commands)) {
    for (const auto& c : commands_)
        index_.emplace(c.name, &c);
}

const CommandSpec* CommandTable::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
}

namespace {

const char* describe(ArgType t) {
    switch (t) {
    case ArgType::String:
        return "una stringa";
    case ArgType::Bool:
        return "un booleano";
    case ArgType::Integer:
        return "un intero non negativo";
    case ArgType::Uint32:
        return "un intero non negativo a 32 bit";
    case ArgType::F32:
    case ArgType::F64:
        return "un numero";
    case ArgType::Json:
        return "un valore JSON";
    case ArgType::StringArray:
        return "un elenco di stringhe";
    }
    return "";
}

// Tests the value as parsed, without conversion: Integer refuses -1 and 1.0, Uint32 also refuses
// 4294967296, while F32 and F64 take 3 as well as 3.5. An empty array passes as StringArray.
bool matches(ArgType t, const JsonValue& v) {
    switch (t) {
    case ArgType::String:
        return v.IsString();
    case ArgType::Bool:
        return v.IsBool();
    case ArgType::Integer:
        return v.IsUint64();
    case ArgType::Uint32:
        return v.IsUint();
    case ArgType::F32:
    case ArgType::F64:
        return v.IsNumber();
    case ArgType::Json:
        return true;
    case ArgType::StringArray:
        return v.IsArray() &&
               std::all_of(v.Begin(), v.End(), [](const JsonValue& e) { return e.IsString(); });
    }
    return false;
}

} // namespace

// Reports the first mismatch in spec order; keys the spec does not name are ignored.
std::optional<std::string> check_call(const CommandSpec& spec, const JsonValue& args) {
    if (!args.IsObject()) return "argomenti non validi per " + std::string(spec.name) + ": atteso un oggetto";
    for (const auto& a : spec.args) {
        const JsonValue* v = find_member(args, a.key);
        // Null counts as missing here. A required Json argument may still be null, because matches
        // accepts any value for it.
        if (a.optional && (!v || v->IsNull())) continue;
        if (!v) return "argomento mancante per " + std::string(spec.name) + ": " + std::string(a.key);
        if (!matches(a.type, *v)) {
            return "argomento non valido per " + std::string(spec.name) + ": " + std::string(a.key) +
                   " deve essere " + describe(a.type);
        }
    }
    return std::nullopt;
}

namespace {
// Handlers answer failures as AppErrors; should one throw all the same (a library
// call that throws, memory exhausted), the command fails with the reason and the
// process goes on.
CommandReply run_handler(const CommandSpec& spec, App& app, const JsonValue& args) {
    try {
        auto r = spec.handler(app, args);
        if (r) return std::move(*r);
        // The AppError is flattened to its display text; the page gets no error code.
        return std::unexpected(r.error().display());
    } catch (const std::exception& e) {
        log::error("comando {}: eccezione: {}", spec.name, e.what());
        return std::unexpected("errore interno: " + std::string(e.what()));
    } catch (...) {
        log::error("comando {}: eccezione sconosciuta", spec.name);
        return std::unexpected(std::string("errore interno"));
    }
}
} // namespace

void dispatch(const CommandTable& table, App& app, std::string_view name, JsonDoc args, ReplyFn reply) {
    const CommandSpec* spec = table.find(name);
    if (!spec) {
        reply(std::unexpected("comando sconosciuto: " + std::string(name)));
        return;
    }
    // A call without arguments is checked as an empty object, so a command whose arguments are all
    // optional runs, and otherwise the missing key is named.
    if (args.IsNull()) args.SetObject();
    if (auto why = check_call(*spec, args)) {
        reply(std::unexpected(std::move(*why)));
        return;
    }
    if (spec->kind == CommandKind::Sync) {
        reply(run_handler(*spec, app, args));
        return;
    }
    // The arguments must live until the pool runs the call. A JSON document can be moved but not
    // copied, so the shared pointer keeps the closure copyable.
    auto shared_args = std::make_shared<JsonDoc>(std::move(args));
    post_async(*app.pools, [spec, &app, shared_args, reply = std::move(reply)] {
        reply(run_handler(*spec, app, *shared_args));
    });
}

void dispatch(App& app, std::string_view name, JsonDoc args, ReplyFn reply) {
    dispatch(*app.commands, app, name, std::move(args), std::move(reply));
}

// Answers a view, not a copy: a handler must copy text it keeps longer than args.
std::string_view arg_string(const JsonValue& args, std::string_view key) {
    return as_view(*find_member(args, key));
}
bool arg_bool(const JsonValue& args, std::string_view key) {
    return find_member(args, key)->GetBool();
}
uint64_t arg_integer(const JsonValue& args, std::string_view key) {
    return find_member(args, key)->GetUint64();
}
uint32_t arg_uint32(const JsonValue& args, std::string_view key) {
    return find_member(args, key)->GetUint();
}
// Whole numbers pass the check too; GetDouble converts them, so 3 is read as 3.0.
double arg_f64(const JsonValue& args, std::string_view key) {
    return find_member(args, key)->GetDouble();
}
float arg_f32(const JsonValue& args, std::string_view key) {
    return static_cast<float>(find_member(args, key)->GetDouble());
}
std::vector<std::string> arg_string_array(const JsonValue& args, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& e : find_member(args, key)->GetArray())
        out.emplace_back(as_view(e));
    return out;
}
const JsonValue* arg_json_opt(const JsonValue& args, std::string_view key) {
    const JsonValue* v = find_member(args, key);
    return (v && !v->IsNull()) ? v : nullptr;
}

Result<std::string> json_null() {
    return std::string(kJsonNull);
}

} // namespace cadenza
