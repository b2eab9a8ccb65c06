#include "player/sink.hpp"

#include "player/limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace cadenza {

namespace {

constexpr uint32_t kChunkFrames = 1024;
// About two seconds of audio decoded ahead: enough to ride out scheduling hiccups
// and the disk driver's faster-than-real-time pace. The decoder refills once half of
// it has played, so it wakes about once a second (every wake-up has a fixed cost).
constexpr double kAheadSecs = 2.0;
// A sleeping decoder also wakes on its own after this long, should a wake-up ever be
// missed; it then just finds the pool as it is.
constexpr auto kIdleWait = std::chrono::seconds(1);
constexpr auto kSeekTimeout = std::chrono::seconds(2);
// At the end of a track with nothing queued behind it yet, the decoder waits for the
// engine (which queues the next track at its next pass, at most a quarter of a
// second after the device entered this one) while more than this much decoded
// audio is still to be played, looking again this often. A track shorter than the
// decode-ahead is thus still followed without a gap.
constexpr double kHoldSecs = 0.5;
constexpr auto kHoldPoll = std::chrono::milliseconds(10);

constexpr uint64_t kFrameMask = (uint64_t{1} << 40) - 1;
constexpr uint32_t kEpochMask = (1u << 24) - 1;

uint64_t pack(uint32_t epoch, uint64_t frames) {
    return (uint64_t{epoch & kEpochMask} << 40) | (frames & kFrameMask);
}

std::size_t pool_size(const OutputFormat& f) {
    auto n = static_cast<std::size_t>(std::ceil(kAheadSecs * f.rate / kChunkFrames));
    return std::max<std::size_t>(n, 8);
}

// The normalisation gain goes before the limiter, so that a track raised past full
// scale is bent rather than clipped. The limiter leaves samples below its knee
// untouched, and most stretches of music have none above it: those are only
// scaled, in a loop the compiler vectorises. A gain of 1 changes no sample.
void limit_and_scale(const float* src, float* dst, std::size_t n, float gain, float amp) noexcept {
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        peak = std::max(peak, std::fabs(src[i]));
    if (peak * gain <= kLimiterKnee) {
        const float factor = gain * amp;
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = src[i] * factor;
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = soft_limit(src[i] * gain) * amp;
}

} // namespace

Sink::Sink(OutputFormat format)
    : format_(format), pool_(pool_size(format)), filled_(pool_.size()), free_(pool_.size()) {
    for (auto& c : pool_) {
        c.data.resize(std::size_t{kChunkFrames} * format_.channels);
        free_.push(&c);
    }
    free_count_.store(static_cast<uint32_t>(pool_.size()));
}

Sink::~Sink() {
    stop_source();
}

void Sink::give_back(Chunk* c) noexcept {
    free_.push(c);
    uint32_t n = free_count_.fetch_add(1) + 1;
    if (n >= pool_.size() / 2 && decoder_asleep_.load() && decoder_asleep_.exchange(false)) wake_.release();
}

void Sink::post_request() {
    cv_.notify_all();
    wake_.release();
}

void Sink::render(float* out, std::size_t frames) noexcept {
    const uint32_t ch = format_.channels;
    std::size_t written = 0;
    if (!paused_.load(std::memory_order_relaxed)) {
        const float amp = amplitude_.load(std::memory_order_relaxed);
        const GainSettings gain = unpack_gain_settings(gain_settings_.load(std::memory_order_relaxed));
        const uint32_t epoch = epoch_.load(std::memory_order_acquire);
        while (written < frames) {
            if (!current_ && !filled_.pop(current_)) break; // underrun: silence
            Chunk* c = current_;
            // Stale, returned unused, or past an end the device stopped at.
            if (c->epoch != epoch || (c->frames == 0 && !c->end) ||
                finished_epoch_.load(std::memory_order_relaxed) == epoch) {
                give_back(c);
                current_ = nullptr;
                continue;
            }
            if (c->end) {
                uint32_t next = c->next_source;
                if (next != 0 && next_gate_.compare_exchange_strong(next, 0, std::memory_order_acq_rel)) {
                    // The next source's frames follow in the next chunks, from its start.
                    published_.store(pack(epoch, 0), std::memory_order_release);
                    give_back(c);
                    current_ = nullptr;
                    continue;
                }
                finished_epoch_.store(epoch, std::memory_order_release);
                give_back(c);
                current_ = nullptr;
                continue;
            }
            std::size_t n = std::min<std::size_t>(c->frames - c->offset, frames - written);
            const float* src = c->data.data() + std::size_t{c->offset} * ch;
            float* dst = out + written * ch;
            limit_and_scale(src, dst, n * ch, gain_factor(c->gain, gain), amp);
            c->offset += static_cast<uint32_t>(n);
            written += n;
            published_.store(pack(epoch, c->start_frame + c->offset), std::memory_order_release);
            if (c->offset == c->frames) {
                give_back(c);
                current_ = nullptr;
            }
        }
    } else {
        // Paused: chunks made stale by a seek or a new track go back at once, so
        // that the decoder can fill the pool from the new position (and on into a
        // queued next track) before playback resumes.
        const uint32_t epoch = epoch_.load(std::memory_order_acquire);
        while (current_ || filled_.pop(current_)) {
            if (current_->epoch == epoch && !(current_->frames == 0 && !current_->end)) break;
            give_back(current_);
            current_ = nullptr;
        }
    }
    std::fill(out + written * ch, out + frames * ch, 0.0f);
}

double Sink::position() const {
    uint32_t epoch = epoch_.load(std::memory_order_relaxed);
    uint64_t pub = published_.load(std::memory_order_acquire);
    uint64_t frames = (pub >> 40) == (epoch & kEpochMask) ? (pub & kFrameMask)
                                                          : seek_base_frames_.load(std::memory_order_relaxed);
    return static_cast<double>(frames) / format_.rate;
}

std::size_t Sink::len() const {
    if (!has_source_) return 0;
    return finished_epoch_.load(std::memory_order_acquire) == epoch_.load(std::memory_order_relaxed) ? 0 : 1;
}

void Sink::stop_source() {
    if (decoder_thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            request_.stop = true;
        }
        post_request();
        decoder_thread_.join();
    }
    request_ = Request{};
    has_source_ = false;
    next_gate_.store(0, std::memory_order_release);
    next_serial_ = 0;
    next_key_.clear();
}

uint32_t Sink::new_serial() {
    if (++serials_ == 0) ++serials_;
    return serials_;
}

void Sink::clear() {
    stop_source();
    seek_base_frames_.store(0, std::memory_order_relaxed);
    epoch_.fetch_add(1, std::memory_order_release);
    paused_.store(true, std::memory_order_relaxed);
}

void Sink::append(std::unique_ptr<Decoder> decoder) {
    stop_source();
    seek_base_frames_.store(0, std::memory_order_relaxed);
    uint32_t epoch = epoch_.fetch_add(1, std::memory_order_release) + 1;
    source_length_frames_ = decoder->length_frames();
    source_rate_ = decoder->rate();
    source_channels_ = decoder->channels();
    has_source_ = true;
    ++sources_appended_;
    current_serial_ = new_serial();
    request_.decoding = current_serial_;
    decoder_thread_ = std::thread(&Sink::decode_loop, this, std::move(decoder), epoch, current_serial_);
}

bool Sink::queue_next(std::unique_ptr<Decoder> decoder, std::string key) {
    if (!has_source_ || next_serial_ != 0) return false;
    if (decoder->rate() != source_rate_ || decoder->channels() != source_channels_) return false;
    const uint64_t length = decoder->length_frames();
    const uint32_t rate = decoder->rate();
    const uint32_t serial = new_serial();
    {
        std::lock_guard lock(mutex_);
        if (request_.decoding != current_serial_ || request_.sealed) return false;
        request_.next = std::move(decoder);
        request_.next_serial = serial;
        request_.next_after = current_serial_;
        // Armed before the decoding thread can take it, so its marker always finds
        // the gate open.
        next_gate_.store(serial, std::memory_order_release);
    }
    next_serial_ = serial;
    next_key_ = std::move(key);
    next_length_frames_ = length;
    next_rate_ = rate;
    wake_.release(); // the decoding thread may be waiting at the end of the current source
    return true;
}

bool Sink::drop_next() {
    if (next_serial_ == 0) return true;
    uint32_t armed = next_serial_;
    if (!next_gate_.compare_exchange_strong(armed, 0, std::memory_order_acq_rel)) return false;
    std::unique_ptr<Decoder> unused;
    {
        std::lock_guard lock(mutex_);
        if (request_.next_serial == next_serial_) unused = std::move(request_.next);
    }
    next_serial_ = 0;
    next_key_.clear();
    return true;
}

void Sink::adopt_next() {
    if (!next_reached()) return;
    current_serial_ = next_serial_;
    source_length_frames_ = next_length_frames_;
    source_rate_ = next_rate_;
    ++sources_appended_;
    next_serial_ = 0;
    next_key_.clear();
}

std::expected<void, std::string> Sink::seek(double secs) {
    if (!has_source_) return std::unexpected(std::string("nessun brano caricato"));
    // The queued next source is closed to the device while the seek runs, and
    // opened again under a new serial once the decoding thread has sorted it out.
    const bool had_next = next_serial_ != 0;
    if (had_next) {
        uint32_t armed = next_serial_;
        if (!next_gate_.compare_exchange_strong(armed, 0, std::memory_order_acq_rel))
            return std::unexpected(std::string("il brano è già finito"));
    }
    if (!(secs > 0.0)) secs = 0.0;
    if (source_length_frames_ > 0)
        secs = std::min(secs, static_cast<double>(source_length_frames_) / source_rate_);
    auto base = static_cast<uint64_t>(std::llround(secs * format_.rate));
    seek_base_frames_.store(base, std::memory_order_relaxed);
    uint32_t epoch = epoch_.fetch_add(1, std::memory_order_release) + 1;

    std::unique_lock lock(mutex_);
    request_.seek = true;
    request_.seek_secs = secs;
    request_.seek_epoch = epoch;
    request_.seek_source = current_serial_;
    request_.seek_next_serial = had_next ? new_serial() : 0;
    request_.next_kept = false;
    request_.seek_done = false;
    post_request();
    const bool done = cv_.wait_for(lock, kSeekTimeout, [&] { return request_.seek_done; });
    if (had_next) {
        if (done && request_.next_kept) {
            // Still under the lock: the decoding thread cannot go on into it yet.
            next_serial_ = request_.seek_next_serial;
            next_gate_.store(next_serial_, std::memory_order_release);
        } else {
            next_serial_ = 0;
            next_key_.clear();
        }
    }
    if (!done) return std::unexpected(std::string("il decodificatore non risponde"));
    if (!request_.seek_ok) return std::unexpected(std::string("posizionamento rifiutato dal decodificatore"));
    return {};
}

void Sink::decode_loop(std::unique_ptr<Decoder> decoder, uint32_t epoch, uint32_t serial) {
    const uint32_t out_ch = format_.channels;
    auto resampler = std::make_unique<Resampler>(decoder->rate(), format_.rate, decoder->channels());
    uint32_t src_ch = decoder->channels();
    // A decoder gives at most two channels.
    std::vector<float> decoded(std::size_t{4096} * 2);
    SampleBuffer staging;       // output rate, source channels
    std::size_t staged_off = 0; // in samples
    uint64_t next_frame = 0;    // output frame position of the next chunk
    uint64_t in_frame = 0;      // frame position of the decoder in its file
    bool eof = false, flushed = false, end_sent = false;
    Chunk* pending = nullptr;
    // After going on into a queued next source: where it starts, in output frames of
    // the source before it, and the source left behind (a seek may still target it
    // until the engine's books have moved on). A plain record, every field set from
    // the start, so that no path can read a start frame that was never written.
    struct Boundary {
        bool set = false;
        uint64_t frame = 0;  // output frame where the next source starts
        uint32_t serial = 0; // the next source's serial
    } boundary;
    std::unique_ptr<Decoder> previous;
    uint32_t previous_serial = 0;

    // At the end of the current source: goes on into the queued next one when it
    // follows this source and has its format; else, while `may_wait`, leaves the end
    // open for a next source still to come; else records that this source's end is
    // decoded with nothing behind it.
    enum class AtEnd { WentOn, Wait, Sealed };
    auto go_on = [&](bool may_wait) {
        std::unique_ptr<Decoder> next;
        uint32_t next_serial = 0;
        {
            std::lock_guard lock(mutex_);
            if (!boundary.set && request_.next && request_.next_after == serial &&
                request_.next->rate() == decoder->rate() &&
                request_.next->channels() == decoder->channels()) {
                next = std::move(request_.next);
                next_serial = request_.next_serial;
                request_.decoding = next_serial;
            } else if (may_wait && !boundary.set && !request_.next) {
                return AtEnd::Wait;
            } else {
                request_.sealed = true;
            }
        }
        if (!next) return AtEnd::Sealed;
        // Without resampling every staged frame belongs to the source that ended, so
        // the new one starts exactly after them. Through the resampler the filter
        // holds some back: the spot is where the ended source's length falls at the
        // output rate, and the sound runs on unbroken either way.
        uint64_t at = resampler->passthrough()
                          ? next_frame + (staging.size() - staged_off) / src_ch
                          : static_cast<uint64_t>(
                                std::llround(static_cast<double>(in_frame) * format_.rate / decoder->rate()));
        boundary = {.set = true, .frame = std::max(at, next_frame), .serial = next_serial};
        previous = std::move(decoder);
        previous_serial = serial;
        decoder = std::move(next);
        serial = next_serial;
        in_frame = 0;
        return AtEnd::WentOn;
    };
    // Decoded audio the device has still to play, in seconds.
    auto buffered_secs = [&] {
        const auto free = static_cast<long>(free_count_.load()) + (pending ? 1 : 0);
        const long filled = std::max(0L, static_cast<long>(pool_.size()) - free);
        return static_cast<double>(filled) * kChunkFrames / format_.rate;
    };
    bool waiting = false;

    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (request_.stop) break;
            if (request_.seek) {
                request_.seek = false;
                double secs = request_.seek_secs;
                epoch = request_.seek_epoch;
                bool ok = true;
                std::unique_ptr<Decoder> went_on; // the next source, already partly decoded
                if (request_.seek_source != serial) {
                    // The engine still shows the source this thread went past.
                    ok = previous && previous_serial == request_.seek_source;
                    if (ok) {
                        went_on = std::move(decoder);
                        decoder = std::move(previous);
                        serial = previous_serial;
                    }
                }
                previous.reset();
                boundary = {};
                auto target = static_cast<uint64_t>(std::llround(secs * decoder->rate()));
                ok = ok && decoder->seek(target);
                // A queued next source stays queued behind the source sought in,
                // from its start, under the serial the engine gave for it.
                if (went_on && went_on->seek(0)) request_.next = std::move(went_on);
                went_on.reset();
                if (ok && request_.next && request_.seek_next_serial != 0) {
                    request_.next_serial = request_.seek_next_serial;
                    request_.next_after = serial;
                    request_.next_kept = true;
                } else {
                    request_.next.reset();
                }
                resampler->clear();
                staging.clear();
                staged_off = 0;
                next_frame = static_cast<uint64_t>(std::llround(secs * format_.rate));
                in_frame = target;
                eof = !ok;
                flushed = !ok;
                end_sent = false;
                request_.decoding = serial;
                request_.sealed = !ok;
                request_.seek_ok = ok;
                request_.seek_done = true;
                cv_.notify_all();
                continue;
            }
        }
        if (end_sent) {
            (void)wake_.try_acquire_for(kIdleWait);
            continue;
        }
        if (!pending) {
            if (free_.pop(pending)) {
                free_count_.fetch_sub(1);
            } else {
                // Every chunk holds decoded audio: sleep until half of them have
                // played. Whoever sees the other side's change first does the
                // wake-up; a surplus release only costs one extra turn of the loop.
                decoder_asleep_.store(true);
                if (free_count_.load() >= pool_.size() / 2 && decoder_asleep_.exchange(false)) continue;
                (void)wake_.try_acquire_for(kIdleWait);
                decoder_asleep_.store(false);
                continue;
            }
        }

        // Decode until one chunk's worth is staged or the stream ends.
        while ((staging.size() - staged_off) / src_ch < kChunkFrames && !flushed) {
            if (!eof) {
                bool format_changed = false;
                std::size_t cap = decoded.size() / 2;
                std::size_t got = decoder->read(decoded.data(), cap, format_changed);
                if (format_changed) {
                    // The stream switched rate or channels: drain the old filter,
                    // convert what is staged to the new channel count and restart
                    // the resampler for the new format.
                    resampler->process(nullptr, 0, staging);
                    SampleBuffer remapped;
                    std::size_t frames_left = (staging.size() - staged_off) / src_ch;
                    remapped.resize(frames_left * decoder->channels());
                    map_channels(staging.data() + staged_off, src_ch, remapped.data(), decoder->channels(),
                                 frames_left);
                    staging = std::move(remapped);
                    staged_off = 0;
                    src_ch = decoder->channels();
                    resampler = std::make_unique<Resampler>(decoder->rate(), format_.rate, src_ch);
                    continue;
                }
                if (got == 0) {
                    auto at_end = go_on(buffered_secs() > kHoldSecs);
                    if (at_end == AtEnd::Wait) {
                        waiting = true;
                        break;
                    }
                    eof = at_end == AtEnd::Sealed;
                    continue;
                }
                in_frame += got;
                resampler->process(decoded.data(), got, staging);
            } else {
                resampler->process(nullptr, 0, staging);
                flushed = true;
            }
        }

        std::size_t frames = std::min<std::size_t>((staging.size() - staged_off) / src_ch, kChunkFrames);
        if (waiting) {
            waiting = false;
            if (frames == 0) {
                // Nothing to hand over until a next source comes or the wait ends; a
                // queued next source, a request or the end of a pause wakes the
                // thread sooner. While paused nothing is played, so it looks less often.
                (void)wake_.try_acquire_for(paused_.load(std::memory_order_relaxed) ? kIdleWait : kHoldPoll);
                continue;
            }
        }
        // A chunk never spans the spot where the next source starts: it ends there,
        // and the marker follows.
        bool marker = false;
        if (boundary.set) {
            const uint64_t room = boundary.frame - next_frame;
            marker = room == 0;
            frames = static_cast<std::size_t>(std::min<uint64_t>(frames, room));
        }
        Chunk* c = pending;
        pending = nullptr;
        c->epoch = epoch;
        c->offset = 0;
        c->start_frame = next_frame;
        c->frames = static_cast<uint32_t>(frames);
        c->end = frames == 0;
        c->next_source = marker ? boundary.serial : 0;
        // Up to the marker the frames are the source this thread went past.
        c->gain = boundary.set && previous ? previous->gain() : decoder->gain();
        if (marker) {
            boundary = {};
            next_frame = 0;
        } else if (frames > 0) {
            map_channels(staging.data() + staged_off, src_ch, c->data.data(), out_ch, frames);
            staged_off += frames * src_ch;
            next_frame += frames;
            if (staged_off > staging.size() / 2) {
                staging.erase(staging.begin(), staging.begin() + static_cast<long>(staged_off));
                staged_off = 0;
            }
        } else {
            end_sent = true;
        }
        filled_.push(c);
    }
    if (pending) {
        // Only the device thread may refill the free queue: return the chunk
        // through it, marked as carrying nothing.
        pending->frames = 0;
        pending->end = false;
        pending->next_source = 0;
        filled_.push(pending);
    }
}

} // namespace cadenza
