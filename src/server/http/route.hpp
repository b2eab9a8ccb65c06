#pragma once
// The route table's record and its look-up: a method and a path pattern
// ("/api/library/stream/{id}": literal segments and captures), the access the
// route asks for, its body limit and body mode, and the work it does, of a type
// the server chooses. The access levels are checked by the server's admission
// (they need its accounts); the front only reads the body as the record says.

#include "server/http/front.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cadenza::server {

enum class Access {
    Public,   // anyone
    SignedIn, // a valid token (401 otherwise)
    Library,  // a valid token of an account with library access (402 otherwise)
    Writer,   // as Library, and an account that is not read-only (403 otherwise)
};

template <class Work> struct Route {
    std::string method; // "*": any method, for the routes after the path's own methods
    std::string pattern;
    Access access = Access::Public;
    std::size_t body_limit = 0;
    BodyMode body_mode = BodyMode::Memory;
    Work work;
};

// The captures of `path` against `pattern`, each percent-decoded, or nothing
// when the path does not match (or holds a malformed escape). Literal segments
// match the decoded segment; a capture matches any one segment, empty included.
std::optional<std::vector<std::string>> match_pattern(std::string_view pattern, std::string_view path);

template <class Work> struct FoundRoute {
    const Route<Work>* route = nullptr;
    std::vector<std::string> captures;
};

// The first route of `table` for the method and path.
template <class Work>
std::optional<FoundRoute<Work>> find_route(const std::vector<Route<Work>>& table, std::string_view method,
                                           std::string_view path) {
    for (const auto& route : table) {
        if (route.method != "*" && route.method != method) continue;
        if (auto captures = match_pattern(route.pattern, path))
            return FoundRoute<Work>{&route, std::move(*captures)};
    }
    return std::nullopt;
}

} // namespace cadenza::server
