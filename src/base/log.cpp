/*
 * Keeps one process-wide logger, built on first use and switched off. Start-up may give it a
 * stderr sink and a level through the environment; an unset or unknown CADENZA_LOG leaves it
 * silent.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <string_view>

namespace cadenza::log {

spdlog::logger& logger() {
    // No sink: every call is a level check and nothing more.
    static auto instance = [] {
        auto l = std::make_shared<spdlog::logger>("cadenza");
        l->set_level(spdlog::level::off);
        return l;
    }();
    return *instance;
}

void init_from_env() {
    const char* v = std::getenv("CADENZA_LOG");
    if (!v) return;
    std::string_view level(v);
    spdlog::level::level_enum lvl;
    if (level == "info")
        lvl = spdlog::level::info;
    else if (level == "warn")
        lvl = spdlog::level::warn;
    else if (level == "error")
        lvl = spdlog::level::err;
    else
        return;
    auto& l = logger();
    // Sinks add up: a second call with a valid level would print each message twice.
    l.sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l.set_pattern("[%H:%M:%S.%e] [%l] [%t] %v");
    l.set_level(lvl);
    l.flush_on(spdlog::level::info);
}

} // namespace cadenza::log
