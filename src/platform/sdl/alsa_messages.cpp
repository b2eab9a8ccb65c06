#include "platform/sdl/alsa_messages.hpp"

#include "base/log.hpp"
#include "base/shared_library.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace cadenza {

namespace {

// ALSA's own declarations (alsa/error.h), written out so that no ALSA headers are
// needed to build: the handler's form has been the same since ALSA 1.0.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* fmt,
                                  ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler handler);

void log_alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
    va_end(args);
    if (err != 0)
        log::warn("ALSA {}:{} ({}): {} (errore {})", file ? file : "?", line, function ? function : "?", text,
                  err);
    else
        log::warn("ALSA {}:{} ({}): {}", file ? file : "?", line, function ? function : "?", text);
}

} // namespace

void route_alsa_messages_to_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The same object SDL opens later (one copy per process, found by its name),
        // so the handler set here is the one its driver reports through.
        LibraryLoader alsa("libasound.so.2");
        AlsaSetErrorHandler set_handler = nullptr;
        alsa.need("snd_lib_error_set_handler", set_handler);
        if (set_handler) set_handler(&log_alsa_message);
    });
}

} // namespace cadenza
