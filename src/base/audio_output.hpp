#pragma once
// The sound device as the audio engine sees it: the default output device and its
// name, and output streams that pull interleaved 32-bit float samples from a
// render target on the device's own thread.
//
// Threads: every method here is called on the audio engine thread only. A stream
// calls its render target on the device thread; the target must be real-time safe
// (no locks, allocation, logging or file access).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace cadenza {

struct OutputFormat {
    uint32_t rate = 44100;
    uint32_t channels = 2;
};

// What a stream pulls its samples from: fills `frames` interleaved frames.
class RenderTarget {
  public:
    virtual ~RenderTarget() = default;
    virtual void render(float* out, std::size_t frames) noexcept = 0;
};

// An open output stream. It plays while it lives and closes when destroyed; once
// the destructor returns the render target is no longer called.
class AudioStream {
  public:
    virtual ~AudioStream() = default;
    // The configuration the device accepted (its rate may differ from the one asked).
    virtual OutputFormat format() const = 0;
    // Connects the samples source; nullptr plays silence. Safe while the stream runs.
    virtual void attach(RenderTarget* target) = 0;
    // Looks for a stream error the backend can only observe by asking (a device that
    // stopped); reports it like the error callback: logs and sets the failure flag.
    virtual void poll_errors() = 0;
};

class AudioOutput {
  public:
    virtual ~AudioOutput() = default;
    // The name of the default output device; none when there is none or the name
    // cannot be read.
    virtual std::optional<std::string> default_device_name() = 0;
    // Opens the default device with its default configuration but the given rate,
    // falling back to a configuration the device supports. Stream errors are logged
    // and set `failed`. `reopen` asks for a fresh start of the backend (devices that
    // changed under it). The error is the backend's own text.
    virtual std::expected<std::unique_ptr<AudioStream>, std::string>
    open(uint32_t rate, std::shared_ptr<std::atomic<bool>> failed, bool reopen) = 0;
};

} // namespace cadenza
