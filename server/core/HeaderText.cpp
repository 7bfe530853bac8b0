/*
 * Works on header and command text as plain bytes, without locale rules. Parameter lookup expects
 * the canonical form, where no blank stands between a semicolon and the name. The cutting helpers
 * consume their text from the front, so repeated calls walk through a command line. Message-Ids
 * share a process-wide counter and a host name kept under a mutex.
 */
#include "server/core/HeaderText.h"

#include "server/core/Rcpt.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {

constexpr const char* kSpecials = "!%@=,.;:\"/<>[]{}";

bool IsSpecial(char c)
{
    // strchr also finds the terminator, so without the first test a NUL byte would count as a
    // special.
    return c != '\0' && std::strchr(kSpecials, c) != nullptr;
}

std::atomic<int> g_messageIdCounter{0};
std::mutex g_hostLock;
std::string g_messageIdHost;

} // namespace

// One pass that holds a blank back until the next character shows whether it is needed. "John  (x)
// Smith <a @ b>" becomes "John Smith<a@b>": the blanks and the comment leave one pending blank,
// which S writes out but "<" and "@" discard. A blank still pending at the end is dropped.
std::string CanonicalizeAddress(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool blankPending = false, lastSpecial = false;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        char c = text[i];
        if (c == '(') {
            // Comments nest, so the depth is counted. One that is never closed swallows the rest
            // of the text.
            int depth = 1;
            ++i;
            while (i < n && depth > 0) {
                if (text[i] == '(')
                    ++depth;
                else if (text[i] == ')')
                    --depth;
                ++i;
            }
            blankPending = true;
            continue;
        }
        // A quoted string is copied unchanged, blanks included, up to its closing quote or the end
        // of the text. It then acts as a special, so blanks on either side of it go.
        if (c == '"' && (i == 0 || text[i - 1] != '\\')) {
            out.push_back(c);
            size_t j = i + 1;
            while (j < n) {
                out.push_back(text[j]);
                if (text[j] == '"' && text[j - 1] != '\\') {
                    ++j;
                    break;
                }
                ++j;
            }
            i = j;
            blankPending = false;
            lastSpecial = true;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (!lastSpecial)
                blankPending = true;
        } else if (IsSpecial(c)) {
            out.push_back(c);
            blankPending = false;
            lastSpecial = true;
        } else {
            if (blankPending)
                out.push_back(' ');
            out.push_back(c);
            blankPending = lastSpecial = false;
        }
        ++i;
    }
    return out;
}

// Tries the text behind each semicolon in turn, so whatever precedes the first one is never taken
// for a parameter. In "text/plain;charset=utf-8" the name charset gives "utf-8". An empty value
// after "=" still counts as found.
bool GetHeaderParam(const std::string& value, const std::string& name, std::string& out)
{
    size_t from = 0;
    for (;;) {
        size_t semi = value.find(';', from);
        if (semi == std::string::npos) {
            out.clear();
            return false;
        }
        size_t start = semi + 1;
        if (value.size() >= start + name.size() + 1 && value[start + name.size()] == '=' &&
            EqualNoCase(value.substr(start, name.size()), name)) {
            size_t begin = start + name.size() + 1;
            size_t end = value.find(';', begin);
            out = value.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            // A lone quote gives an empty value, as there is no second one to cut off.
            if (!out.empty() && out[0] == '"')
                out = out.size() >= 2 ? out.substr(1, out.size() - 2) : std::string();
            return true;
        }
        from = start;
    }
}

std::string StripLineBreaks(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n')
            out.push_back(c);
    return out;
}

std::string StripControlChars(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Read as unsigned, so bytes from 0x80 up are kept; as negative signed values they would fail
    // the first test.
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7F)
            out.push_back(static_cast<char>(c));
    return out;
}

bool IsSendableAddress(const std::string& address)
{
    // The explicit length 3 keeps the NUL in the set; a plain C string would end before it.
    return address.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string FormatHeaderAddress(const std::string& headerAddress, const std::string& displayName)
{
    return StripLineBreaks(headerAddress) + " (" + StripLineBreaks(displayName) + ")";
}

std::string LowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return text;
}

std::string FoldLongLine(const std::string& line, size_t maxLength)
{
    // Below 2 the reserve would divide by zero or wrap, and a continuation would have no room
    // beside its added blank.
    if (line.size() <= maxLength || maxLength < 2)
        return line;
    std::string out;
    out.reserve(line.size() + line.size() / (maxLength - 1) * 3 + 3);
    size_t start = 0;
    const char* prefix = ""; // " " when a blank had to be put in
    for (;;) {
        // An added blank counts towards the length. With a maximum of 5, "abcdefgh" becomes
        // "abcde" and " fgh".
        const size_t room = maxLength - std::strlen(prefix);
        if (line.size() - start <= room)
            break;
        // The next line is line[start, blank); the blank begins the one after.
        const size_t blank = line.find_last_of(" \t", start + room);
        out += prefix;
        // The blank must lie beyond start: a continuation begins with the blank it was broken at,
        // and breaking there again would make no progress. With a maximum of 5, "ab cd efg" breaks
        // at index 5 into "ab cd" and " efg".
        if (blank != std::string::npos && blank > start) {
            out.append(line, start, blank - start);
            start = blank;
            prefix = "";
        } else {
            out.append(line, start, room);
            start += room;
            prefix = " ";
        }
        out += "\r\n";
    }
    out += prefix;
    out.append(line, start, std::string::npos);
    return out;
}

void SetMessageIdHost(const std::string& host)
{
    std::lock_guard<std::mutex> guard(g_hostLock);
    g_messageIdHost = host;
}

std::string NewMessageId()
{
    std::string host;
    {
        std::lock_guard<std::mutex> guard(g_hostLock);
        // The system is asked only while no host is set. If that fails the name stays empty and
        // the next call asks again.
        if (g_messageIdHost.empty()) {
            char name[256] = {};
            if (::gethostname(name, sizeof name - 1) == 0)
                g_messageIdHost = name;
        }
        host = g_messageIdHost;
    }
    return NewMessageId(host);
}

std::string NewMessageId(const std::string& host)
{
    // The atomic increment gives concurrent callers different numbers, which keeps ids made within
    // the same second apart.
    int number = ++g_messageIdCounter;
    time_t now = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return "MSG" + std::string(stamp) + "#" + std::to_string(number) + "@" + StripLineBreaks(host);
}

std::string CutToken(std::string& text, const char* separators)
{
    size_t pos = text.find_first_of(separators);
    std::string token;
    if (pos == std::string::npos) {
        token.swap(text);
    } else {
        token = text.substr(0, pos);
        text.erase(0, pos);
    }
    return token;
}

// "USER  bob" with a blank as separator returns "USER" and leaves "bob". Text that starts with a
// separator returns an empty word, yet the separators still go.
std::string CutWord(std::string& text, const char* separators)
{
    std::string token = CutToken(text, separators);
    StripLeadingChars(text, separators);
    return token;
}

int StripLeadingChars(std::string& text, const char* set)
{
    size_t pos = text.find_first_not_of(set);
    if (pos == std::string::npos)
        pos = text.size();
    text.erase(0, pos);
    return static_cast<int>(pos);
}

bool ReadDecimal(const std::string& text, size_t& pos, int64_t& value)
{
    // Works on a copy of pos, so a lone sign or blanks without a digit leave the caller's position
    // and value unchanged.
    size_t at = pos;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    const size_t digits = at;
    uint64_t magnitude = 0;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // Tests before multiplying, so the product cannot overflow. After 922337203685477580 a
        // digit 7 still fits exactly, while 8 gives the maximum, and further digits keep it there.
        magnitude = magnitude > (kMax - digit) / 10 ? kMax : magnitude * 10 + digit;
    }
    if (at == digits)
        return false;
    // The magnitude never exceeds INT64_MAX, so negating it cannot overflow; the lowest result is
    // -INT64_MAX.
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    pos = at;
    return true;
}
