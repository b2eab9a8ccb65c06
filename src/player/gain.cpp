/*
 * Carries the user's gain choice through a single 64-bit word and turns it, with a source's
 * ReplayGain values, into one linear factor. Packing clamps the gains and rounds them to
 * thousandths of a dB; unpacking gives back settings the factor can be computed from. Missing
 * values travel as NaN, hence the tests for finiteness.
 */
#include "player/gain.hpp"

#include <algorithm>
#include <cmath>

namespace cadenza {

namespace {

constexpr double kPackLimitDb = 32.0; // thousandths of a dB up to here fit in 16 bits

// Keeps the sign in two's complement: -6.5 dB becomes -6500, stored as 59036. NaN and infinity
// become 0 dB first, since rounding has no valid result for them.
uint16_t pack_db(double db) {
    if (!std::isfinite(db)) db = 0.0;
    db = std::clamp(db, -kPackLimitDb, kPackLimitDb);
    return static_cast<uint16_t>(static_cast<int16_t>(std::lround(db * 1000.0)));
}

double unpack_db(uint64_t bits) {
    return static_cast<int16_t>(static_cast<uint16_t>(bits & 0xFFFF)) / 1000.0;
}

float nan_or(const std::optional<double>& v) {
    return v ? static_cast<float>(*v) : std::nanf("");
}

} // namespace

std::optional<GainMode> gain_mode_from_text(std::string_view text) {
    if (text == "off") return GainMode::Off;
    if (text == "track") return GainMode::Track;
    if (text == "album") return GainMode::Album;
    return std::nullopt;
}

uint64_t pack_gain_settings(const GainSettings& s) {
    const double preamp =
        std::clamp(std::isfinite(s.preamp_db) ? s.preamp_db : 0.0, kPreampMinDb, kPreampMaxDb);
    const double fallback =
        std::clamp(std::isfinite(s.fallback_db) ? s.fallback_db : 0.0, kFallbackMinDb, kFallbackMaxDb);
    // Bits 32 to 39 hold the mode, 16 to 31 the preamp, 0 to 15 the fallback. The packed gains are
    // unsigned, so a negative one cannot spill into the field above.
    return uint64_t{static_cast<uint8_t>(s.mode)} << 32 | uint64_t{pack_db(preamp)} << 16 | pack_db(fallback);
}

GainSettings unpack_gain_settings(uint64_t word) {
    GainSettings s;
    const auto mode = static_cast<uint8_t>(word >> 32);
    // A mode byte beyond the last enumerator is read as Off.
    s.mode = mode <= static_cast<uint8_t>(GainMode::Album) ? static_cast<GainMode>(mode) : GainMode::Off;
    s.preamp_db = unpack_db(word >> 16);
    s.fallback_db = unpack_db(word);
    return s;
}

SourceGain source_gain(const ReplayGainTags& tags) {
    return SourceGain{nan_or(tags.track_gain_db), nan_or(tags.track_peak), nan_or(tags.album_gain_db),
                      nan_or(tags.album_peak)};
}

float gain_factor(const SourceGain& source, const GainSettings& settings) noexcept {
    if (settings.mode == GainMode::Off) return 1.0f;
    const bool album = settings.mode == GainMode::Album;
    const bool has_track = std::isfinite(source.track_db), has_album = std::isfinite(source.album_db);
    double db = settings.fallback_db;
    // Stays NaN on the fallback path, so no peak limit applies there.
    float peak = NAN;
    if (has_album && (album || !has_track)) {
        db = source.album_db;
        peak = std::isfinite(source.album_peak) ? source.album_peak : source.track_peak;
    } else if (has_track) {
        db = source.track_db;
        peak = source.track_peak;
    }
    // At +6 dB in total and a peak of 0.8, this gives about 1.995, which the cap lowers to 1 / 0.8
    // = 1.25.
    double factor = std::pow(10.0, (db + settings.preamp_db) / 20.0);
    // Peak protection: the loudest sample the tags state must not pass full scale.
    if (std::isfinite(peak) && peak > 0.0f) factor = std::min(factor, 1.0 / peak);
    return static_cast<float>(factor);
}

} // namespace cadenza
