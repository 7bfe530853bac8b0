#pragma once
// CTime: a clock time in whole seconds since 1 January 1970 UTC. It is 64-bit
// in memory, so nothing overflows in 2038; the archive keeps the 32-bit
// unsigned field that stored forms have always had.
#include <cstdint>
#include <compare>
#include <ctime>

class CTime {
public:
    CTime() = default;
    explicit CTime(int64_t t) : m_time(t) {}

    static CTime GetCurrentTime() { return CTime(static_cast<int64_t>(::time(nullptr))); }
    int64_t GetTime() const { return m_time; }

    bool operator==(const CTime&) const = default;
    auto operator<=>(const CTime&) const = default;
    int64_t operator-(const CTime& other) const { return m_time - other.m_time; }

private:
    int64_t m_time = 0;
};
