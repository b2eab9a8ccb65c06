#pragma once
// Shared libraries opened at run time instead of at start. The audio and network
// libraries pull in some seventy shared objects between them; linked with the
// program, every one would be loaded and bound before `main`, on every start, and
// would lengthen every symbol look-up after it. Opened here, they come in when first
// needed, on the thread that needs them.
//
// Threads: any thread may open a library; the tables built from them are written
// once (under a function-local static) and only read afterwards.

#include <optional>
#include <string>
#include <type_traits>

namespace cadenza {

// Opens one library (its symbols bound at once and kept out of the global scope; it
// stays loaded for the rest of the process) and fills a table of its functions.
class LibraryLoader {
  public:
    explicit LibraryLoader(const char* soname);

    // Stores the function `name` in `slot`; a missing one is remembered as the error.
    template <class Fn> void need(const char* name, Fn& slot) {
        static_assert(std::is_pointer_v<Fn>);
        slot = reinterpret_cast<Fn>(find(name));
    }

    // The first failure: the loader's message, or the first function not found.
    const std::optional<std::string>& error() const { return error_; }

  private:
    void* find(const char* name);

    void* library_ = nullptr;
    std::optional<std::string> error_;
};

} // namespace cadenza
