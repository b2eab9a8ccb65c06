#pragma once
// Volume normalisation: the level the sink gives each source from the file's
// ReplayGain values and the user's choice (off, by track, by album), applied before
// the soft limiter. With the choice "off" the factor is exactly 1 and the samples
// pass as they always did.
//
// Threads: plain values and pure functions. The engine thread sets the choice on
// the sink as one packed atomic word (`pack_gain_settings`), the decoding thread
// stamps each chunk with its source's values, and the device thread computes the
// factor per chunk: no lock, no allocation.

#include "library/replay_gain.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace cadenza {

enum class GainMode : uint8_t { Off, Track, Album };

// "off", "track", "album"; nothing for any other text.
std::optional<GainMode> gain_mode_from_text(std::string_view text);

// The user's choice. The dB values are clamped to their ranges where they are
// packed for the device thread.
struct GainSettings {
    GainMode mode = GainMode::Off;
    double preamp_db = 0.0;   // added to every gain, -15 to 15
    double fallback_db = 0.0; // the gain of a file without ReplayGain values, -15 to 0

    bool operator==(const GainSettings&) const = default;
};

inline constexpr double kPreampMinDb = -15.0;
inline constexpr double kPreampMaxDb = 15.0;
inline constexpr double kFallbackMinDb = -15.0;
inline constexpr double kFallbackMaxDb = 0.0;

// The choice in one 64-bit word, so that the device thread reads mode, preamp and
// fallback of the same command together: the mode and both gains in thousandths
// of a dB.
uint64_t pack_gain_settings(const GainSettings& s);
GainSettings unpack_gain_settings(uint64_t word);

// One source's ReplayGain values as the chunks carry them; NaN where the file has
// none.
struct SourceGain {
    float track_db = std::numeric_limits<float>::quiet_NaN();
    float track_peak = std::numeric_limits<float>::quiet_NaN();
    float album_db = std::numeric_limits<float>::quiet_NaN();
    float album_peak = std::numeric_limits<float>::quiet_NaN();
};

SourceGain source_gain(const ReplayGainTags& tags);

// The factor the source's samples are multiplied by before the limiter: the track
// gain ("track"; the album gain when the file has no track gain) or the album gain
// ("album"; the track gain when it has no album gain), else the fallback, plus the
// preamp; lowered so that the peak the tags state (album peak with the album gain,
// else the track peak) stays at or below full scale. Exactly 1 with "off".
float gain_factor(const SourceGain& source, const GainSettings& settings) noexcept;

} // namespace cadenza
