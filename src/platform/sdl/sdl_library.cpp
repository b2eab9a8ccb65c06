/*
 * Loads SDL2 at run time on the first call of sdl_library and gives every caller the same function
 * table, or the same error text.
 */
#include "platform/sdl/sdl_library.hpp"

#include "base/shared_library.hpp"

namespace cadenza {

namespace {

std::expected<SdlLibrary, std::string> load() {
    LibraryLoader library("libSDL2-2.0.so.0");
    SdlLibrary sdl{};
// One name gives both symbol and field: SetHint looks up "SDL_SetHint" into sdl.SetHint.
#define CADENZA_SDL_FUNCTION(name) library.need("SDL_" #name, sdl.name)
    CADENZA_SDL_FUNCTION(SetHint);
    CADENZA_SDL_FUNCTION(InitSubSystem);
    CADENZA_SDL_FUNCTION(QuitSubSystem);
    CADENZA_SDL_FUNCTION(GetError);
    CADENZA_SDL_FUNCTION(TLSCleanup);
    CADENZA_SDL_FUNCTION(free);
    CADENZA_SDL_FUNCTION(GetDefaultAudioInfo);
    CADENZA_SDL_FUNCTION(GetNumAudioDevices);
    CADENZA_SDL_FUNCTION(GetAudioDeviceName);
    CADENZA_SDL_FUNCTION(OpenAudioDevice);
    CADENZA_SDL_FUNCTION(CloseAudioDevice);
    CADENZA_SDL_FUNCTION(PauseAudioDevice);
    CADENZA_SDL_FUNCTION(GetAudioDeviceStatus);
#undef CADENZA_SDL_FUNCTION
    if (library.error()) return std::unexpected("libreria audio non disponibile: " + *library.error());
    return sdl;
}

} // namespace

std::expected<const SdlLibrary*, std::string> sdl_library() {
    // Initialised once even when threads race here. A failure is kept as well, so later calls do
    // not retry, and the returned pointer refers to this static.
    static const std::expected<SdlLibrary, std::string> loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

} // namespace cadenza
