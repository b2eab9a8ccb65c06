#pragma once
// What the core asks of the platform it runs on. Each backend lives in its own
// folder under src/platform/ and implements these behind the core's back.

#include "base/json.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cadenza {

// Pushes the core's named events to the page. Called from any thread.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// Native pickers. Each call blocks the calling worker until the user closes the
// dialog; an empty answer means cancelled.
class Dialogs {
  public:
    virtual ~Dialogs() = default;
    virtual std::optional<std::filesystem::path> pick_folder() = 0;
    virtual std::optional<std::filesystem::path> pick_file(const std::vector<FileFilter>& filters) = 0;
    virtual std::vector<std::filesystem::path> pick_files(const std::vector<FileFilter>& filters) = 0;
};

// Opens an address in the system's browser; the error is the opener's own text.
class Opener {
  public:
    virtual ~Opener() = default;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

// The operating system's credential store, holding the account token. Errors are
// the store's own text.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    virtual std::expected<std::optional<std::string>, std::string> load_token() = 0;
    virtual std::expected<void, std::string> store_token(const std::string& token) = 0;
    virtual std::expected<void, std::string> delete_token() = 0;
};

// Answer of one call of the page: the JSON text of the result, or the error text the
// page shows.
using CommandReply = std::expected<std::string, std::string>;
using ReplyFn = std::function<void(CommandReply)>;
// How a bridge hands one call of the page (a command name and its JSON argument
// object) to the core; the reply may come on any thread.
using CallFn = std::function<void(std::string_view name, JsonDoc args, ReplyFn reply)>;

// Where no page is listening (unit tests), events go nowhere.
class NullEventSink final : public EventSink {
  public:
    void emit(std::string_view, std::string) override {}
};

} // namespace cadenza
