#pragma once
// The playing sink: holds the current source (the current track) and feeds the
// output stream. A decoding thread per loaded track turns the file into
// output-format frames and hands them over in chunks through lock-free
// single-producer queues; the device callback (`render`) only pops chunks, applies
// the normalisation gain, the soft limiter, the volume and the pause, and counts the
// frames it played. Each chunk carries the ReplayGain values of the source it was
// decoded from, and the device turns them into a factor with the mode of the moment:
// across a gapless transition the next track's level starts with its first frame,
// and a new mode is heard from the next device buffer on.
//
// Gapless transitions: the engine may queue the decoder of the track that follows
// (same rate and channels). The decoding thread goes on into it at the current
// source's last sample, through the same resampler, and marks the spot with an
// end chunk that names the next source. The device goes on into it only if the
// engine has not withdrawn it meanwhile: both sides race for the gate `next_gate_`
// with one compare-and-swap, so exactly one of "the device went on" and "the engine
// withdrew it" happens. A withdrawn next source makes the marker a plain end: the
// device drops whatever follows in that epoch and the engine loads the next track
// as usual. The engine notices that the device went on (`next_reached`) at its next
// pass and moves its books (`adopt_next`), then queues the track after. Since the
// decoder runs ahead, it may reach the end of a short track before that: it then
// leaves the end open for a moment, while enough decoded audio is still to be
// played, so that the next track can still be joined. Each source has a serial
// (never 0); a seek re-numbers the queued next source, so that a marker decoded
// before the seek can never open the gate.
//
// Threads and ownership:
// - the engine thread owns the Sink and calls every public method except render;
// - the decoding thread owns the decoder and resampler of the current source (and,
//   once it went on into a queued next source, the decoder it left, for a seek that
//   still targets it), pops free chunks and pushes filled ones; it talks to the
//   engine through `mutex_` (requests: seek, stop, the queued next decoder, and
//   back: which source it decodes and whether that one's end is already decoded)
//   and is joined before the engine loads another track;
// - the device thread calls render: it never locks, allocates, logs or touches a
//   file. It shares only atomics (the normalisation choice among them, one packed
//   word), the two queues and `wake_` with the others.
// The decoding thread sleeps on `wake_` whenever it has nothing to do. It refills
// in bursts: once the pool is full it sleeps until the device has played half of
// it, so it wakes a few times a second instead of once per chunk. The device
// thread releases `wake_` when the free count crosses that mark and the decoder
// says it is asleep; the engine releases it after posting a request.
// Each chunk carries the epoch it was decoded for; the engine bumps the epoch on
// clear, append and seek, and the callback drops chunks of older epochs (also
// while paused, so that a seek made in pause is decoded before playback resumes),
// so stale audio is discarded without anyone waiting on the device.

#include "base/audio_output.hpp"
#include "player/decoder.hpp"
#include "player/gain.hpp"

#include <boost/lockfree/spsc_queue.hpp>

#include <condition_variable>
#include <expected>
#include <mutex>
#include <semaphore>
#include <thread>

namespace cadenza {

class Sink final : public RenderTarget {
  public:
    explicit Sink(OutputFormat format);
    ~Sink() override;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void render(float* out, std::size_t frames) noexcept override;

    OutputFormat format() const { return format_; }
    // Makes the decoder the current source, starting at its beginning; any earlier
    // source (and a queued next one) is dropped. Pause state is left as it is.
    void append(std::unique_ptr<Decoder> decoder);
    // Queues the decoder of the track that follows the current source, to be played
    // right after its last sample; `key` names it for the engine. Refused when one
    // is queued already, when its rate or channels differ from the current source's,
    // or when the current source's end has already been decoded.
    bool queue_next(std::unique_ptr<Decoder> decoder, std::string key);
    // The key of the queued next source, or null when none is queued.
    const std::string* next_key() const { return next_serial_ ? &next_key_ : nullptr; }
    // Withdraws the queued next source (true when none is queued); false when the
    // device has already gone on into it.
    bool drop_next();
    // Whether the device has gone on into the queued next source.
    bool next_reached() const {
        return next_serial_ != 0 && next_gate_.load(std::memory_order_acquire) != next_serial_;
    }
    // After next_reached: the next source becomes the current one.
    void adopt_next();
    // Drops the source and pauses.
    void clear();
    void pause() { paused_.store(true, std::memory_order_relaxed); }
    void play() {
        paused_.store(false, std::memory_order_relaxed);
        wake_.release(); // a decoder waiting at a track's end looks again at once
    }
    bool is_paused() const { return paused_.load(std::memory_order_relaxed); }
    // The factor every sample is multiplied by after the limiter.
    void set_amplitude(float factor) { amplitude_.store(factor, std::memory_order_relaxed); }
    float amplitude() const { return amplitude_.load(std::memory_order_relaxed); }
    // The normalisation choice, applied before the limiter from the next device
    // buffer on.
    void set_gain_settings(const GainSettings& settings) {
        gain_settings_.store(pack_gain_settings(settings), std::memory_order_relaxed);
    }
    GainSettings gain_settings() const {
        return unpack_gain_settings(gain_settings_.load(std::memory_order_relaxed));
    }
    // Seconds of the current source played out by the device.
    double position() const;
    // Moves the current source; positions past the end are taken as the end. Returns
    // once the decoding thread has repositioned the decoder, or the refusal. A
    // queued next source stays queued (under a new serial, so that a marker decoded
    // before the seek cannot open the way into it); when the device has already gone
    // on into it, nothing moves and the answer is a refusal.
    std::expected<void, std::string> seek(double secs);
    // How many sources the sink holds: 0 once the current one has played out.
    std::size_t len() const;
    // How many sources were appended so far: tells one loaded track from the next,
    // even when both are the same file at the same position.
    uint64_t sources_appended() const { return sources_appended_; }
    // Decoded length of the current source in seconds; 0 when unknown or none.
    double source_duration() const {
        return has_source_ && source_rate_ > 0 ? static_cast<double>(source_length_frames_) / source_rate_
                                               : 0.0;
    }

  private:
    struct Chunk {
        uint32_t epoch = 0;
        uint32_t frames = 0;
        uint32_t offset = 0;      // frames already played (device thread only)
        bool end = false;         // the source has no more frames after this chunk
        uint32_t next_source = 0; // with `end`: the source that follows at once, 0 for none
        uint64_t start_frame = 0;
        SourceGain gain; // the ReplayGain values of the source the frames come from
        std::vector<float> data;
    };
    struct Request {
        bool stop = false;
        bool seek = false;
        double seek_secs = 0.0;
        uint32_t seek_epoch = 0;
        uint32_t seek_source = 0;
        uint32_t seek_next_serial = 0; // the queued next source's serial from now on
        bool seek_done = false;
        bool seek_ok = false;
        bool next_kept = false; // the decoding thread still holds the next source
        // The queued next source, taken by the decoding thread at the end of the
        // source `next_after`.
        std::unique_ptr<Decoder> next;
        uint32_t next_serial = 0;
        uint32_t next_after = 0;
        // Written by the decoding thread: the source it decodes, and whether that
        // one's end is already decoded with nothing queued behind it.
        uint32_t decoding = 0;
        bool sealed = false;
    };

    void stop_source();
    void post_request();
    // Puts a played or dropped chunk back (device thread only).
    void give_back(Chunk* c) noexcept;
    void decode_loop(std::unique_ptr<Decoder> decoder, uint32_t epoch, uint32_t serial);
    uint32_t new_serial();

    const OutputFormat format_;
    std::vector<Chunk> pool_;
    boost::lockfree::spsc_queue<Chunk*> filled_;
    boost::lockfree::spsc_queue<Chunk*> free_;

    std::atomic<bool> paused_{false};
    std::atomic<float> amplitude_{1.0f};
    std::atomic<uint64_t> gain_settings_{pack_gain_settings({})};
    std::atomic<uint32_t> epoch_{0};
    std::atomic<uint32_t> finished_epoch_{UINT32_MAX};
    std::atomic<uint64_t> published_{0}; // epoch (24 bits) << 40 | frame position
    std::atomic<uint64_t> seek_base_frames_{0};
    std::atomic<uint32_t> free_count_{0};     // chunks in free_ (device thread adds, decoder takes)
    std::atomic<bool> decoder_asleep_{false}; // the decoder waits for half the pool to be free
    std::counting_semaphore<> wake_{0};
    // The serial of the queued next source the device may still go on into; 0 when
    // none. Armed by the engine, cleared by whichever of the device and the engine
    // wins the compare-and-swap.
    std::atomic<uint32_t> next_gate_{0};

    Chunk* current_ = nullptr; // device thread only

    bool has_source_ = false; // engine thread only
    uint64_t sources_appended_ = 0;
    uint64_t source_length_frames_ = 0;
    uint32_t source_rate_ = 0;
    uint32_t source_channels_ = 0;
    uint32_t serials_ = 0;        // numbers every source; 0 is never used
    uint32_t current_serial_ = 0; // the source the engine's books show as current
    uint32_t next_serial_ = 0;    // the queued next source, 0 for none
    std::string next_key_;
    uint64_t next_length_frames_ = 0;
    uint32_t next_rate_ = 0;
    std::thread decoder_thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Request request_;
};

} // namespace cadenza
