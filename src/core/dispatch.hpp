#pragma once
// The command toolkit: how a named command is described (kind, arguments,
// handler), how a call is checked against its description before any handler runs,
// the dispatcher, and the argument accessors of the handlers. It knows no feature:
// start-up builds the list of commands and hands it in.
//
// Threads: sync commands run on the thread that calls dispatch (the shell's main
// thread) and must not block; async commands run on the async pool. Replies are
// delivered on whichever thread finished the command; the bridge marshals them.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/ports.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cadenza {

struct App;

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

// A list of commands with an index by name; read-only once built, so any thread
// may look commands up.
class CommandTable {
  public:
    explicit CommandTable(std::vector<CommandSpec> commands);
    CommandTable(const CommandTable&) = delete;
    CommandTable& operator=(const CommandTable&) = delete;

    std::span<const CommandSpec> commands() const { return commands_; }
    const CommandSpec* find(std::string_view name) const;

  private:
    std::vector<CommandSpec> commands_;
    std::unordered_map<std::string_view, const CommandSpec*> index_;
};

// The dispatcher's own message for a call that does not match the table, or
// nothing when the arguments are acceptable.
std::optional<std::string> check_call(const CommandSpec& spec, const JsonValue& args);

// Runs one call of `table`: rejects an unknown name or bad arguments at once, runs
// a sync command before returning, and moves an async one onto the async pool.
void dispatch(const CommandTable& table, App& app, std::string_view name, JsonDoc args, ReplyFn reply);
// The same with the table start-up gave the handle (App::commands).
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
