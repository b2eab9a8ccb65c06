/*
 * Opens a library and looks up its functions, keeping only the first failure: once opening has
 * failed, each look-up gives null and the loader's message stays.
 */
#include "base/shared_library.hpp"

#include <dlfcn.h>

namespace cadenza {

LibraryLoader::LibraryLoader(const char* soname) {
    library_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        const char* why = ::dlerror();
        error_ = why ? why : soname;
    }
}

void* LibraryLoader::find(const char* name) {
    if (!library_) return nullptr;
    void* symbol = ::dlsym(library_, name);
    if (!symbol && !error_) error_ = std::string("manca ") + name;
    return symbol;
}

} // namespace cadenza
