#pragma once
// Helpers for driving the audio engine in tests: MP3 fixtures generated at test
// time (sox piped into lame), the samples SDL's disk driver captured, reference
// decodes, and waiting for recorded events.

#include "base/audio_output.hpp"
#include "support/app.hpp"
#include "support/wait.hpp"

#include <atomic>
#include <mutex>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace cadenza::test {

struct ToneSpec {
    double secs = 1.0;
    // sox synth arguments after the length, e.g. "sine 440" or "sine 200-2000".
    std::string synth = "sine 440";
    double amplitude = 0.5;
    int rate = 44100;
    int channels = 2;
    std::string lame_args = "--cbr -b 128";
    int bits = 16; // of the PCM the encoders of the other formats are fed
};

// Writes an MP3 made from the tone; fails the test when the tools fail.
void make_mp3(const std::filesystem::path& out, const ToneSpec& spec);
// One tone cut in two at `split_secs`, each part encoded on its own: played one
// after the other without a gap they give the whole tone back (lame writes the
// encoder delay and padding that the decoder trims).
void make_split_mp3s(const std::filesystem::path& first, const std::filesystem::path& second,
                     const ToneSpec& spec, double split_secs);

// The formats besides MP3, each made by Debian's own encoder from the same PCM.
enum class Encoding {
    Flac,      // flac, at the tone's bits
    OggFlac,   // flac --ogg
    Vorbis,    // oggenc, .ogg
    Opus,      // opusenc, .opus
    OpusInOgg, // opusenc, named .ogg
    Aac,       // ffmpeg's AAC encoder, .m4a (priming written as an edit list)
    Alac,      // ffmpeg's ALAC encoder, .m4a
    Wav,       // sox, at the tone's bits
    WavFloat,  // sox, 32-bit float
    Aiff,      // sox, at the tone's bits
    WavPack,   // ffmpeg's WavPack encoder
    FlacAsMp3, // a FLAC file named .mp3
};
struct EncodingInfo {
    const char* name;      // for test output
    const char* extension; // with the dot
    bool lossless;
};
EncodingInfo encoding_info(Encoding e);
// Writes the tone in the format; fails the test when the tools fail.
void make_audio(const std::filesystem::path& out, Encoding e, const ToneSpec& spec);
// One tone cut in two at frame `split`, each part encoded on its own.
void make_split_audio(const std::filesystem::path& first, const std::filesystem::path& second, Encoding e,
                      const ToneSpec& spec, std::size_t split);
// The tone as sox synthesises it, at the tone's bits, interleaved floats.
std::vector<float> synth_reference(const ToneSpec& spec);

// Interleaved float samples written by SDL's disk driver.
std::vector<float> read_capture(const std::filesystem::path& raw);

// The whole file decoded at its own rate, interleaved.
struct Decoded {
    std::vector<float> samples;
    uint32_t rate = 0;
    uint32_t channels = 0;
};
Decoded decode_reference(const std::filesystem::path& mp3);

// Stretches of sound in an interleaved capture, split wherever at least `gap`
// frames of exact silence lie between them: [first frame, end frame).
struct Run {
    std::size_t begin;
    std::size_t end;
};
std::vector<Run> sound_runs(const std::vector<float>& samples, uint32_t channels, std::size_t gap);
float peak(const std::vector<float>& samples, std::size_t begin, std::size_t end);

// Collects every event recorded so far and waits for more.
class EventLog {
  public:
    explicit EventLog(RecordingEvents& source) : source_(source) {}
    // Waits until an event from index `from` on satisfies `pred`; answers its index.
    std::optional<std::size_t> wait_for(const std::function<bool(const RecordedEvent&)>& pred,
                                        std::size_t from = 0, std::chrono::milliseconds timeout = kHangGuard);
    std::optional<std::size_t> wait_for_name(const std::string& name, std::size_t from = 0,
                                             std::chrono::milliseconds timeout = kHangGuard);
    const std::vector<RecordedEvent>& all();

  private:
    RecordingEvents& source_;
    std::vector<RecordedEvent> events_;
};

// An output the test can steer, over a real backend: it can rename the default
// device, refuse opens, raise the stream-failure flag, and it records every open.
class ControlledOutput final : public AudioOutput {
  public:
    struct Control {
        std::mutex mutex;
        std::optional<std::optional<std::string>> name; // replaces the real name when set
        bool refuse_opens = false;
        int attempts = 0;
        std::vector<bool> opens; // the reopen flag of every successful open
        std::shared_ptr<std::atomic<bool>> failed;
    };

    ControlledOutput(std::unique_ptr<AudioOutput> inner, std::shared_ptr<Control> control)
        : inner_(std::move(inner)), control_(std::move(control)) {}

    std::optional<std::string> default_device_name() override;
    std::expected<std::unique_ptr<AudioStream>, std::string>
    open(uint32_t rate, std::shared_ptr<std::atomic<bool>> failed, bool reopen) override;

  private:
    std::unique_ptr<AudioOutput> inner_;
    std::shared_ptr<Control> control_;
};

} // namespace cadenza::test
