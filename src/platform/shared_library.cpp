/*
 * Wraps dlopen and dlsym, reporting a failed load as text and a missing symbol as a null pointer.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace cadenza {

std::expected<void*, std::string> open_shared_library(const char* soname) {
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        // dlerror may return null, which std::string cannot take.
        return std::unexpected(std::string(why ? why : soname));
    }
    return library;
}

void* find_symbol(void* library, const char* name) {
    return ::dlsym(library, name);
}

} // namespace cadenza
