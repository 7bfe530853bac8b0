#pragma once
// CMailDate: a message date: a clock time and its zone as a signed decimal
// hhmm number (300 for +0300, -500 for -0500, 530 for +0530). The clock time
// is read and written as the machine's local time; the zone travels beside
// it. Stored as two DWORDs (time, zone).
#include "platform/Time.h"

#include <cstdint>
#include <string>

class CArchive;

struct CMailDate {
    CTime m_time;
    int32_t m_nZone = 0;

    bool operator==(const CMailDate&) const = default;
    void Serialize(CArchive& ar);
};

// The offset of local time from UTC at time t, daylight saving included, in
// the hhmm form.
int32_t GetLocalZone(const CTime& t);
CMailDate MailDateNow();

// "Tue, 13 Aug 1996 09:05:00 +0300": the clock time in local time, then the
// date's own zone.
std::string FormatMailDate(const CMailDate& date);
// The same with the local zone of that time.
std::string FormatLocalDate(const CTime& t);

// Reads "[Www,] D Mmm Y H:M[:S] [zone]" from a canonical date text. A
// two-digit year below 50 is 20xx, else 19xx. The zone is +hhmm or -hhmm up
// to 1400, or GMT, UT or Z (+0000); any other or none gives the local zone.
// A date that 32-bit seconds since 1970 cannot hold (before 1970, after
// 7 Feb 2106) is no date. True and date filled, or false and date untouched.
bool ParseMailDate(const std::string& text, CMailDate& date);
