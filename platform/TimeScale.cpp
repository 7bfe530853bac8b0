/*
 * Holds one process-wide factor, read from the environment on first use and replaceable through
 * SetTimeScale, and multiplies durations by its current value.
 */
#include "platform/TimeScale.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tw {
namespace {

double ScaleFromEnvironment()
{
    const char* text = std::getenv("TW_TIME_SCALE");
    if (!text || !*text)
        return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // The whole text must be a positive number: "0.01" is taken, while "2x" and "-1" fall back to
    // 1.
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0)
        return 1.0;
    return value;
}

std::atomic<double>& Scale()
{
    static std::atomic<double> scale{ScaleFromEnvironment()};
    return scale;
}

} // namespace

double TimeScale()
{
    return Scale().load(std::memory_order_relaxed);
}

void SetTimeScale(double scale)
{
    if (std::isfinite(scale) && scale > 0.0)
        Scale().store(scale, std::memory_order_relaxed);
}

int64_t ScaledMs(int64_t ms)
{
    if (ms <= 0)
        return ms;
    double scaled = static_cast<double>(ms) * TimeScale();
    constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
    // Tested before rounding, since llround has no defined result for a value outside its range.
    if (scaled >= kMax)
        return static_cast<int64_t>(kMax);
    int64_t result = static_cast<int64_t>(std::llround(scaled));
    // At scale 0.01, 600000 ms becomes 6000, while 10 ms rounds to 0 and is raised to 1.
    return result < 1 ? 1 : result;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds ms)
{
    return std::chrono::milliseconds(ScaledMs(ms.count()));
}

} // namespace tw
