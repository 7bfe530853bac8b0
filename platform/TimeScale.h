#pragma once
// Test-only time scale: every timer and sleep of the platform layer is
// multiplied by it, so an idle time-out of ten minutes can be tested in
// seconds. It is 1 unless the environment variable TW_TIME_SCALE holds a
// positive number (read once), or a test sets it.
#include <chrono>
#include <cstdint>

namespace tw {

double TimeScale();
void SetTimeScale(double scale);

// Milliseconds as the program means them, scaled for this run; never below 1
// for a positive input, and clamped so that a large input cannot overflow.
int64_t ScaledMs(int64_t ms);
std::chrono::milliseconds Scaled(std::chrono::milliseconds ms);

} // namespace tw
