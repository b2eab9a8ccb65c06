#pragma once
// Shared libraries opened at run time instead of at start. The audio and network
// libraries pull in some seventy shared objects between them; linked with the
// program, every one would be loaded and bound before `main`, on every start, and
// would lengthen every symbol look-up after it. Opened here, they come in when first
// needed, on the thread that needs them.
//
// Threads: any thread may open a library; the tables built from them are written
// once (under a function-local static) and only read afterwards.

#include <expected>
#include <string>
#include <type_traits>

namespace cadenza {

// Opens `soname` with its symbols bound at once and kept out of the global scope.
// The library stays loaded for the rest of the process. Fails with the loader's
// message.
std::expected<void*, std::string> open_shared_library(const char* soname);

// The address of `name` in an opened library, or nullptr.
void* find_symbol(void* library, const char* name);

// Looks up the function `name` in an opened library and stores it in `slot`; false
// when the library has no such symbol.
template <class Fn> bool find_function(void* library, const char* name, Fn& slot) {
    static_assert(std::is_pointer_v<Fn>);
    slot = reinterpret_cast<Fn>(find_symbol(library, name));
    return slot != nullptr;
}

} // namespace cadenza
