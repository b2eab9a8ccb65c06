#include "platform/sdl/sdl_output.hpp"

#include "base/log.hpp"
#include "platform/sdl/alsa_messages.hpp"
#include "platform/sdl/sdl_library.hpp"

#include <algorithm>
#include <cstring>

namespace cadenza {

namespace {
// Only called once ensure_init has loaded the library.
const SdlLibrary& sdl() {
    return **sdl_library();
}

// The device's default buffer: what SDL itself picks when asked for none, the
// power of two that holds about 46 ms at the rate (2048 frames at 44.1 kHz, 4096 at
// 48 kHz). Never below 1024 frames, which PulseAudio needs to play without gaps.
Uint16 device_buffer_frames(uint32_t rate) {
    const uint32_t wanted = rate / 1000 * 46;
    uint32_t frames = 1024;
    while (frames < wanted && frames < 32768)
        frames *= 2;
    return static_cast<Uint16>(frames);
}
} // namespace

class SdlStream final : public AudioStream {
  public:
    SdlStream(SdlOutput& owner, std::shared_ptr<std::atomic<bool>> failed)
        : owner_(owner), failed_(std::move(failed)) {}
    ~SdlStream() override {
        close_device();
        owner_.forget(this);
    }

    OutputFormat format() const override { return format_; }
    void attach(RenderTarget* target) override { target_.store(target, std::memory_order_release); }

    void poll_errors() override {
        if (dev_ == 0 || reported_) return;
        if (sdl().GetAudioDeviceStatus(dev_) == SDL_AUDIO_STOPPED) {
            reported_ = true;
            log::error("uscita audio in errore: {}",
                       "il dispositivo audio si è fermato o è stato scollegato");
            failed_->store(true);
        }
    }

    // The subsystem is being restarted: the device is gone with it.
    void close_device() {
        if (dev_ != 0) sdl().CloseAudioDevice(dev_);
        dev_ = 0;
    }

    static void SDLCALL callback(void* userdata, Uint8* stream, int len) {
        auto* self = static_cast<SdlStream*>(userdata);
        auto frames = static_cast<std::size_t>(len) / (sizeof(float) * self->format_.channels);
        RenderTarget* target = self->target_.load(std::memory_order_acquire);
        if (!target) {
            std::memset(stream, 0, static_cast<std::size_t>(len));
            return;
        }
        target->render(reinterpret_cast<float*>(stream), frames);
    }

    SDL_AudioDeviceID dev_ = 0;
    OutputFormat format_;

  private:
    SdlOutput& owner_;
    std::shared_ptr<std::atomic<bool>> failed_;
    std::atomic<RenderTarget*> target_{nullptr};
    bool reported_ = false;
};

SdlOutput::SdlOutput() = default;

SdlOutput::~SdlOutput() {
    if (!loaded_) return;
    for (auto* s : live_)
        s->close_device();
    if (initialised_) sdl().QuitSubSystem(SDL_INIT_AUDIO);
    // SDL keeps a per-thread error buffer; the engine thread ends with this object.
    sdl().TLSCleanup();
}

std::expected<void, std::string> SdlOutput::ensure_init() {
    if (initialised_) return {};
    if (!loaded_) {
        if (auto library = sdl_library(); !library) return std::unexpected(library.error());
        loaded_ = true;
        // SDL would otherwise take over SIGINT and SIGTERM.
        sdl().SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        route_alsa_messages_to_log();
    }
    if (sdl().InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(std::string(sdl().GetError()));
    initialised_ = true;
    return {};
}

void SdlOutput::forget(SdlStream* stream) {
    live_.erase(std::remove(live_.begin(), live_.end(), stream), live_.end());
}

std::optional<std::string> SdlOutput::default_device_name() {
    if (!ensure_init()) return std::nullopt;
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (sdl().GetDefaultAudioInfo(&name, &spec, 0) == 0 && name) {
        std::string out(name);
        sdl().free(name);
        return out;
    }
    // Some drivers cannot name the default device: the first device stands in.
    if (sdl().GetNumAudioDevices(0) >= 1) {
        if (const char* first = sdl().GetAudioDeviceName(0, 0)) return std::string(first);
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<AudioStream>, std::string>
SdlOutput::open(uint32_t rate, std::shared_ptr<std::atomic<bool>> failed, bool reopen) {
    if (reopen && initialised_) {
        // After the sound server restarts SDL keeps reporting the old devices until
        // its audio subsystem starts afresh; every open device goes with it.
        for (auto* s : live_)
            s->close_device();
        sdl().QuitSubSystem(SDL_INIT_AUDIO);
        initialised_ = false;
    }
    if (auto ok = ensure_init(); !ok) return std::unexpected(ok.error());

    int channels = 2;
    {
        char* name = nullptr;
        SDL_AudioSpec def{};
        if (sdl().GetDefaultAudioInfo(&name, &def, 0) == 0) {
            if (def.channels > 0) channels = def.channels;
            sdl().free(name);
        }
    }

    auto stream = std::make_unique<SdlStream>(*this, std::move(failed));
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate);
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(channels);
    want.samples = device_buffer_frames(rate);
    want.callback = &SdlStream::callback;
    want.userdata = stream.get();
    SDL_AudioSpec have{};
    // SDL's own resampler drifts when fed in chunks: take whatever rate the device
    // offers and resample before the samples reach SDL.
    const int allow =
        SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
    SDL_AudioDeviceID dev = sdl().OpenAudioDevice(nullptr, 0, &want, &have, allow);
    if (dev == 0 && channels != 2) {
        want.channels = 2;
        dev = sdl().OpenAudioDevice(nullptr, 0, &want, &have, allow);
    }
    if (dev == 0) return std::unexpected(std::string(sdl().GetError()));
    if (have.format != AUDIO_F32SYS || have.channels == 0 || have.freq <= 0) {
        sdl().CloseAudioDevice(dev);
        return std::unexpected(std::string("formato di uscita non supportato"));
    }
    stream->dev_ = dev;
    stream->format_ = {static_cast<uint32_t>(have.freq), have.channels};
    live_.push_back(stream.get());
    sdl().PauseAudioDevice(dev, 0);
    return stream;
}

} // namespace cadenza
