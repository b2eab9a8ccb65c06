#pragma once
// The SDL2 functions the audio output uses, from the library opened on first use
// (see base/shared_library.hpp). SDL and the sound and display libraries it
// depends on are about fifty shared objects: they are loaded by the audio engine
// thread when it first opens the output, not before the program starts.

#include <SDL2/SDL.h>

#include <expected>
#include <string>

namespace cadenza {

struct SdlLibrary {
    decltype(&::SDL_SetHint) SetHint;
    decltype(&::SDL_InitSubSystem) InitSubSystem;
    decltype(&::SDL_QuitSubSystem) QuitSubSystem;
    decltype(&::SDL_GetError) GetError;
    decltype(&::SDL_TLSCleanup) TLSCleanup;
    decltype(&::SDL_free) free;
    decltype(&::SDL_GetDefaultAudioInfo) GetDefaultAudioInfo;
    decltype(&::SDL_GetNumAudioDevices) GetNumAudioDevices;
    decltype(&::SDL_GetAudioDeviceName) GetAudioDeviceName;
    decltype(&::SDL_OpenAudioDevice) OpenAudioDevice;
    decltype(&::SDL_CloseAudioDevice) CloseAudioDevice;
    decltype(&::SDL_PauseAudioDevice) PauseAudioDevice;
    decltype(&::SDL_GetAudioDeviceStatus) GetAudioDeviceStatus;
};

// The functions, loading the library on the first call; "libreria audio non
// disponibile: ..." when it cannot be loaded. Later calls answer the same.
std::expected<const SdlLibrary*, std::string> sdl_library();

} // namespace cadenza
