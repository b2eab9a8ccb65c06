#pragma once
// The table of named commands through which the page calls the core, and the
// dispatcher that checks a call against it before any handler runs.
//
// Threads: sync commands run on the thread that calls dispatch (the shell's main
// thread) and must not block; async commands run on the async pool. Replies are
// delivered on whichever thread finished the command; the bridge marshals them.

#include "app.hpp"
#include "json.hpp"

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cadenza {

enum class ArgType { String, Bool, Integer, Uint32, F32, F64, Json, StringArray };

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional = false; // T?: the key may be missing or null
};

enum class CommandKind { Sync, Async };

// A handler gets arguments already checked against its spec and answers the
// serialised JSON result, or an AppError.
using Handler = Result<std::string> (*)(App& app, const JsonValue& args);

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    std::vector<ArgSpec> args;
    Handler handler;
};

const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Answer of one call: the JSON text of the result, or the error text for the page.
using CommandReply = std::expected<std::string, std::string>;
using ReplyFn = std::function<void(CommandReply)>;

// The dispatcher's own message for a call that does not match the table, or
// nothing when the arguments are acceptable.
std::optional<std::string> check_call(const CommandSpec& spec, const JsonValue& args);

// Runs one call: rejects an unknown name or bad arguments at once, runs a sync
// command before returning, and moves an async one onto the async pool.
void dispatch(App& app, std::string_view name, JsonDoc args, ReplyFn reply);

// --- Argument access for handlers (arguments are already checked) ---------------
std::string_view arg_string(const JsonValue& args, std::string_view key);
bool arg_bool(const JsonValue& args, std::string_view key);
uint64_t arg_integer(const JsonValue& args, std::string_view key);
uint32_t arg_uint32(const JsonValue& args, std::string_view key);
double arg_f64(const JsonValue& args, std::string_view key);
float arg_f32(const JsonValue& args, std::string_view key);
std::vector<std::string> arg_string_array(const JsonValue& args, std::string_view key);
// The value of a `json?` argument; null when missing or JSON null.
const JsonValue* arg_json_opt(const JsonValue& args, std::string_view key);

// Common result texts.
inline constexpr std::string_view kJsonNull = "null";
Result<std::string> json_null();

} // namespace cadenza
