/*
 * Turns mail date text into a clock time with a zone number and back. Parsing walks one cursor
 * over the text, checks the ranges, lets mktime read the clock digits as local time and only then
 * looks for a zone; formatting goes the other way through localtime_r. The zone is carried beside
 * the time and never added to it or subtracted from it, so 09:05 -0500 is stored as 09:05 local
 * time with -500. Nothing here keeps state between calls.
 */
#include "server/core/MailDate.h"

#include "platform/Archive.h"
#include "server/core/HeaderText.h"
#include "server/core/Rcpt.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// In hhmm form like the zones it limits: fourteen hours, not 1400 minutes.
constexpr int kMaxZone = 1400;

// Fills the caller's own struct, so threads formatting dates at once share no buffer. False when
// the time has no calendar form, for instance a year too large for tm_year.
bool LocalTm(int64_t t, struct tm& out)
{
    time_t tt = static_cast<time_t>(t);
    return ::localtime_r(&tt, &out) != nullptr;
}

// A small scanner with the habits of the C library's formatted input: a
// number skips blanks first; letters are taken as they stand.
struct Scanner {
    // Only a reference: the text must outlive the scanner. ParseMailDate also reads and moves i
    // directly.
    const std::string& s;
    size_t i = 0;

    void SkipBlanks()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    }
    bool Number(int& out)
    {
        int64_t value = 0;
        if (!ReadDecimal(s, i, value))
            return false;
        // Absurdly long numbers saturate; the range checks refuse them.
        out = static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
        return true;
    }
    bool Char(char c)
    {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Takes three characters of any kind. A full month name fails one step later: "August" gives
    // "Aug", and the year is then looked for at "ust".
    bool Three(std::string& out)
    {
        SkipBlanks();
        if (s.size() - i < 3)
            return false;
        out = s.substr(i, 3);
        i += 3;
        return true;
    }
};

} // namespace

void CMailDate::Serialize(CArchive& ar)
{
    if (ar.IsStoring())
        ar << m_time << m_nZone;
    else
        ar >> m_time >> m_nZone;
}

int32_t GetLocalZone(const CTime& t)
{
    struct tm tm {};
    if (!LocalTm(t.GetTime(), tm))
        return 0;
    // For an offset of -12600 seconds, minutes is -210 and a is 210, which gives 3 * 100 + 30 =
    // 330 and so -330.
    long minutes = tm.tm_gmtoff / 60;
    long a = minutes < 0 ? -minutes : minutes;
    int32_t zone = static_cast<int32_t>((a / 60) * 100 + a % 60);
    return minutes < 0 ? -zone : zone;
}

CMailDate MailDateNow()
{
    CMailDate d;
    d.m_time = CTime::GetCurrentTime();
    d.m_nZone = GetLocalZone(d.m_time);
    return d;
}

std::string FormatMailDate(const CMailDate& date)
{
    struct tm tm {};
    // A time that cannot be broken down is written from an all-zero struct, so the caller still
    // gets text of the usual shape.
    if (!LocalTm(date.m_time.GetTime(), tm))
        tm = {};
    char text[96];
    // The remainders keep both table indexes in range even for a negative field. The width of five
    // counts the sign, so 300 becomes +0300 and 0 becomes +0000.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %+05d",
                  kDays[(tm.tm_wday % 7 + 7) % 7], tm.tm_mday, kMonths[(tm.tm_mon % 12 + 12) % 12],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, date.m_nZone);
    return text;
}

std::string FormatLocalDate(const CTime& t)
{
    CMailDate d{t, GetLocalZone(t)};
    return FormatMailDate(d);
}

bool ParseMailDate(const std::string& text, CMailDate& date)
{
    Scanner sc{text};
    sc.SkipBlanks();
    // An optional three-letter weekday and its comma; a longer day name is
    // not a date of this form.
    if (text.size() - sc.i >= 4 && text[sc.i + 3] == ',')
        sc.i += 4;

    int day, year, hour, minute, second = 0;
    std::string month;
    if (!sc.Number(day) || !sc.Three(month) || !sc.Number(year) || !sc.Number(hour) ||
        !sc.Char(':') || !sc.Number(minute))
        return false;
    // Seconds are optional. If a colon has no number after it, the cursor returns to just behind
    // the minutes and the zone is looked for from there.
    size_t beforeSeconds = sc.i;
    if (!(sc.Char(':') && sc.Number(second))) {
        sc.i = beforeSeconds;
        second = 0;
    }

    int mon = -1;
    for (int m = 0; m < 12; ++m)
        if (EqualNoCase(month, kMonths[m]))
            mon = m;
    if (mon < 0)
        return false;
    if (year >= 0 && year < 100)
        year += year < 50 ? 2000 : 1900;
    // Second 60 is let through for leap seconds; mktime carries it into the next minute.
    if (day < 1 || day > 31 || year < 1 || year > 9999 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return false;
    // A day the month does not have (31 Apr, 29 Feb of a common year) is no
    // date: mktime would roll it over into the next month.
    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 2100 is not, so 29 Feb 2100 is refused.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kMonthDays[mon] + (mon == 1 && leap ? 1 : 0))
        return false;

    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime find out whether daylight saving applies on that day; zero would claim standard
    // time and shift summer dates by an hour.
    tm.tm_isdst = -1;
    errno = 0;
    time_t t = ::mktime(&tm);
    if (t == static_cast<time_t>(-1) && errno != 0)
        return false;
    // A message date is kept as 32-bit seconds since 1970: one before 1970
    // or after early 2106 would come back as another date once stored.
    if (t < 0 || static_cast<int64_t>(t) > int64_t{0xFFFFFFFF})
        return false;

    // Built apart from date, so a refused text leaves the caller's value alone. The local zone
    // goes in first and stays unless a zone is recognised below.
    CMailDate result;
    result.m_time = CTime(static_cast<int64_t>(t));
    result.m_nZone = GetLocalZone(result.m_time);
    sc.SkipBlanks();
    if (sc.i < text.size() && (text[sc.i] == '+' || text[sc.i] == '-')) {
        int sign = text[sc.i] == '-' ? -1 : 1;
        ++sc.i;
        int zone;
        // The digit must follow the sign directly, since Number would skip blanks: "+ 0300" keeps
        // the local zone, and so does +1500, which is over the limit.
        if (sc.i < text.size() && std::isdigit(static_cast<unsigned char>(text[sc.i])) &&
            sc.Number(zone) && zone >= 0 && zone <= kMaxZone)
            result.m_nZone = sign * zone;
    } else {
        // The whole run of letters has to match, so EST or GMTX leaves the local zone in place.
        size_t start = sc.i;
        while (sc.i < text.size() && std::isalpha(static_cast<unsigned char>(text[sc.i])))
            ++sc.i;
        std::string word = text.substr(start, sc.i - start);
        if (EqualNoCase(word, "GMT") || EqualNoCase(word, "UT") || EqualNoCase(word, "Z"))
            result.m_nZone = 0;
    }
    date = result;
    return true;
}
