#pragma once
// SoftLimiter: the stage between the decoder and the volume factor that keeps hot
// masters from clipping. Below the knee the signal passes untouched; above it the
// excess is bent by tanh with slope 0.15, so the output approaches ±1 and never
// reaches it. Runs per sample on the device thread: no state, no allocation.

#include <cmath>

namespace cadenza {

inline constexpr float kLimiterKnee = 0.85f;

inline float soft_limit(float x) noexcept {
    float a = std::fabs(x);
    if (!(a > kLimiterKnee)) return x; // NaN stays NaN
    float y = kLimiterKnee + (1.0f - kLimiterKnee) * std::tanh(a - kLimiterKnee);
    return std::copysign(y, x);
}

} // namespace cadenza
