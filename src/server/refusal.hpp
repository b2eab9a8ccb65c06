#pragma once
// What a route answers when it cannot do what was asked: an HTTP status and the
// text of the JSON `error` member.

#include "base/error.hpp"

#include <expected>
#include <string>

namespace cadenza::server {

struct Refusal {
    unsigned status = 400;
    std::string text;
};
template <class T> using Answer = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(unsigned status, std::string text) {
    return std::unexpected<Refusal>(Refusal{status, std::move(text)});
}
// A failure of the server itself (database, disk).
inline std::unexpected<Refusal> internal(const AppError& error) {
    return refuse(500, error.display());
}

} // namespace cadenza::server
