#pragma once

// Durations in microseconds, the unit of the system clock's readings and timers.

#include <cstdint>

namespace ZarvCommon {

constexpr int64_t kMillisecond = 1000;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

}  // namespace ZarvCommon
