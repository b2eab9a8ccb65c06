/*
 * Matches a request path against a route pattern, cutting both at their slashes in step and
 * collecting the decoded text under each capture.
 */
#include "server/http/route.hpp"

namespace cadenza::server {

namespace {

// The next "/"-separated segment of `text`, which is left after it.
std::string_view next_segment(std::string_view& text) {
    const auto slash = text.find('/');
    const auto segment = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    return segment;
}

} // namespace

std::optional<std::vector<std::string>> match_pattern(std::string_view pattern, std::string_view path) {
    if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') return std::nullopt;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    std::vector<std::string> captures;
    bool more_pattern = true;
    bool more_path = true;
    while (more_pattern && more_path) {
        // Read before the cut, so a trailing slash leaves one empty segment: "/a/" against
        // "/a/{id}" captures "".
        more_pattern = pattern.find('/') != std::string_view::npos;
        more_path = path.find('/') != std::string_view::npos;
        const auto want = next_segment(pattern);
        // Decoded only after the split: an escaped slash (%2F) stays inside its segment.
        auto decoded = percent_decode(next_segment(path));
        if (!decoded) return std::nullopt;
        if (want.size() >= 2 && want.front() == '{' && want.back() == '}')
            captures.push_back(std::move(*decoded));
        else if (*decoded != want)
            return std::nullopt;
    }
    // One side ran out first: "/a" does not match "/a/b".
    if (more_pattern != more_path) return std::nullopt;
    return captures;
}

} // namespace cadenza::server
