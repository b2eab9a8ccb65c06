#pragma once
// SDL2 backend of the audio output. SDL's audio callback thread pulls samples from
// the attached render target; device loss is seen by asking the device's status.
// The SDL library itself is opened when the output is first used.
//
// Threads: SdlOutput and its streams are used by the audio engine thread only (open,
// close, status, device names); SDL's callback thread reads the attached target
// through an atomic pointer and nothing else.

#include "base/audio_output.hpp"

#include <vector>

namespace cadenza {

class SdlStream;

class SdlOutput final : public AudioOutput {
  public:
    SdlOutput();
    ~SdlOutput() override;
    SdlOutput(const SdlOutput&) = delete;
    SdlOutput& operator=(const SdlOutput&) = delete;

    std::optional<std::string> default_device_name() override;
    std::expected<std::unique_ptr<AudioStream>, std::string>
    open(uint32_t rate, std::shared_ptr<std::atomic<bool>> failed, bool reopen) override;

    // Called by a stream when it closes.
    void forget(SdlStream* stream);

  private:
    std::expected<void, std::string> ensure_init();

    bool loaded_ = false; // the SDL library (opened on first use)
    bool initialised_ = false;
    std::vector<SdlStream*> live_;
};

} // namespace cadenza
