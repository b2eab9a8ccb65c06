/*
 * Makes MP3 fixtures by running sox and lame through the shell, and turns captures and decoded
 * files into interleaved floats that sound_runs() and peak() measure. EventLog gathers recorded
 * events into one growing list, so an index found by one wait can be the starting point of the
 * next. ControlledOutput wraps a real output and consults a Control block shared with the test,
 * whose mutex it takes around each access.
 */
#include "support/player.hpp"

#include "player/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

namespace cadenza::test {

void make_mp3(const std::filesystem::path& out, const ToneSpec& spec) {
    std::string cmd = "sox -q -R -D -n -r " + std::to_string(spec.rate) + " -c " +
                      std::to_string(spec.channels) + " -b 16 -t wav - synth " + std::to_string(spec.secs) +
                      " " + spec.synth + " vol " + std::to_string(spec.amplitude) +
                      " 2>/dev/null | lame --quiet " + spec.lame_args + " - '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

void make_split_mp3s(const std::filesystem::path& first, const std::filesystem::path& second,
                     const ToneSpec& spec, double split_secs) {
    // The tone is rendered once and then cut, so its phase runs on across the join; two separate
    // syntheses would each start afresh.
    auto whole = first.string() + ".whole.wav";
    std::string cmd = "sox -q -R -D -n -r " + std::to_string(spec.rate) + " -c " +
                      std::to_string(spec.channels) + " -b 16 '" + whole + "' synth " +
                      std::to_string(spec.secs) + " " + spec.synth + " vol " +
                      std::to_string(spec.amplitude) + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // The cut is given in samples (the "s" suffix), so both parts meet at exactly the same frame:
    // 0.5 s at 44100 Hz gives "0 22050s" for the first and "22050s" for the second.
    const std::string cut = std::to_string(static_cast<long>(std::lround(split_secs * spec.rate))) + "s";
    for (const auto& [out, trim] : {std::pair{first, "0 " + cut}, std::pair{second, cut}}) {
        cmd = "sox -q '" + whole + "' -t wav - trim " + trim + " 2>/dev/null | lame --quiet " +
              spec.lame_args + " - '" + out.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::filesystem::remove(whole);
}

std::vector<float> read_capture(const std::filesystem::path& raw) {
    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    auto size = static_cast<std::size_t>(in.tellg());
    // Opening at the end makes tellg() the file size; a trailing partial float is dropped, so 10
    // bytes give 2 samples.
    std::vector<float> out(size / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
    return out;
}

Decoded decode_reference(const std::filesystem::path& mp3) {
    Decoded d;
    auto dec = open_decoder(mp3);
    if (!dec) {
        // A non-fatal failure, since gtest's ASSERT macros cannot be used in a function that
        // returns a value; the caller gets an empty result.
        ADD_FAILURE() << "cannot decode " << mp3 << ": " << dec.error();
        return d;
    }
    d.rate = (*dec)->rate();
    d.channels = (*dec)->channels();
    std::vector<float> buf(4096 * d.channels);
    bool changed = false;
    // read() counts in frames, hence the factor of channels, and a count of 0 ends the loop.
    while (std::size_t n = (*dec)->read(buf.data(), 4096, changed))
        d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + static_cast<long>(n * d.channels));
    return d;
}

// A frame is silent when all its channels are exactly 0, and shorter silences stay inside a run.
// In mono with gap 2, the samples 1 0 1 0 0 1 give [0, 3) and [5, 6).
std::vector<Run> sound_runs(const std::vector<float>& samples, uint32_t channels, std::size_t gap) {
    std::vector<Run> runs;
    std::size_t frames = samples.size() / channels;
    std::size_t silent = 0;
    bool in_run = false;
    for (std::size_t f = 0; f < frames; ++f) {
        bool zero = true;
        for (uint32_t c = 0; c < channels; ++c)
            zero = zero && samples[f * channels + c] == 0.0f;
        if (!zero) {
            if (!in_run) runs.push_back({f, f + 1});
            in_run = true;
            runs.back().end = f + 1;
            silent = 0;
        } else if (in_run && ++silent >= gap) {
            in_run = false;
        }
    }
    return runs;
}

// Here begin and end index samples, not frames, so multiply the bounds of a Run by the channel
// count.
float peak(const std::vector<float>& samples, std::size_t begin, std::size_t end) {
    float p = 0.0f;
    for (std::size_t i = begin; i < end && i < samples.size(); ++i)
        p = std::max(p, std::fabs(samples[i]));
    return p;
}

// New events are appended, so indices stay valid, but references to elements may not survive the
// next call.
const std::vector<RecordedEvent>& EventLog::all() {
    for (auto& e : source_.take())
        events_.push_back(std::move(e));
    return events_;
}

std::optional<std::size_t> EventLog::wait_for(const std::function<bool(const RecordedEvent&)>& pred,
                                              std::size_t from, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = from;
    for (;;) {
        const auto& evs = all();
        for (; checked < evs.size(); ++checked)
            if (pred(evs[checked])) return checked;
        // The deadline is tested after a scan, so even a zero timeout looks at the events once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<std::size_t> EventLog::wait_for_name(const std::string& name, std::size_t from,
                                                   std::chrono::milliseconds timeout) {
    return wait_for([&](const RecordedEvent& e) { return e.name == name; }, from, timeout);
}

std::optional<std::string> ControlledOutput::default_device_name() {
    {
        std::lock_guard lock(control_->mutex);
        // The outer optional says whether to override; an override holding nullopt reports that
        // there is no default device.
        if (control_->name) return *control_->name;
    }
    return inner_->default_device_name();
}

std::expected<std::unique_ptr<AudioStream>, std::string>
ControlledOutput::open(uint32_t rate, std::shared_ptr<std::atomic<bool>> failed, bool reopen) {
    {
        std::lock_guard lock(control_->mutex);
        // The flag and the attempt are recorded before a refusal, so attempts counts refused opens
        // too, while opens gets successful ones.
        control_->failed = failed;
        ++control_->attempts;
        if (control_->refuse_opens) return std::unexpected(std::string("apertura rifiutata dal test"));
    }
    auto stream = inner_->open(rate, failed, reopen);
    if (stream) {
        std::lock_guard lock(control_->mutex);
        control_->opens.push_back(reopen);
    }
    return stream;
}

} // namespace cadenza::test
