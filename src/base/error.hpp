#pragma once
// The core's single error type. Every fallible operation returns its result or an
// AppError; the display text is all that ever reaches the page.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace cadenza {

// The four wrapped error kinds. Each converts implicitly into AppError, so a failing
// file, JSON, shell or network step propagates as the matching variant.
struct JsonError {
    std::string message;
};
struct ShellError {
    std::string message;
};
struct NetworkError {
    std::string message;
};

class AppError {
  public:
    struct Io {
        std::string message;
    };
    struct Json {
        std::string message;
    };
    struct Shell {
        std::string message;
    };
    struct Network {
        std::string message;
    };
    struct NoMusicFolder {};
    struct MaxRequired {};
    struct Message {
        std::string text;
    };
    using Variant = std::variant<Io, Json, Shell, Network, NoMusicFolder, MaxRequired, Message>;

    AppError(Variant v) : v_(std::move(v)) {}
    AppError(std::error_code ec) : v_(Io{ec.message()}) {}
    AppError(const std::filesystem::filesystem_error& e) : v_(Io{e.code().message()}) {}
    AppError(JsonError e) : v_(Json{std::move(e.message)}) {}
    AppError(ShellError e) : v_(Shell{std::move(e.message)}) {}
    AppError(NetworkError e) : v_(Network{std::move(e.message)}) {}

    static AppError message(std::string text) { return AppError(Message{std::move(text)}); }
    static AppError io(std::string text) { return AppError(Io{std::move(text)}); }
    static AppError no_music_folder() { return AppError(NoMusicFolder{}); }
    static AppError max_required() { return AppError(MaxRequired{}); }

    const Variant& variant() const { return v_; }
    template <class T> bool is() const { return std::holds_alternative<T>(v_); }

    // The text the page shows, and the whole wire form of the error.
    std::string display() const;

  private:
    Variant v_;
};

template <class T> using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

// Shorthand for `return fail(...)` inside functions returning Result<T>.
inline std::unexpected<AppError> fail(AppError e) {
    return std::unexpected<AppError>(std::move(e));
}
inline std::unexpected<AppError> fail_message(std::string text) {
    return fail(AppError::message(std::move(text)));
}

} // namespace cadenza
