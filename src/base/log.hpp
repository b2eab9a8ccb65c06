#pragma once
// The core's diagnostics: levels error, warning and info, Italian texts. Silent
// unless CADENZA_LOG=info|warn|error adds a standard-error sink at start.

#include <spdlog/logger.h>

#include <memory>

namespace cadenza::log {

spdlog::logger& logger();
// Reads CADENZA_LOG once; called by start-up.
void init_from_env();

template <class... A> void info(fmt::format_string<A...> f, A&&... a) {
    logger().info(f, std::forward<A>(a)...);
}
template <class... A> void warn(fmt::format_string<A...> f, A&&... a) {
    logger().warn(f, std::forward<A>(a)...);
}
template <class... A> void error(fmt::format_string<A...> f, A&&... a) {
    logger().error(f, std::forward<A>(a)...);
}

} // namespace cadenza::log
