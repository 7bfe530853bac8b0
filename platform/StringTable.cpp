/*
 * Keeps one process-wide map from id to text and turns printf formats into strings. The header's
 * templates look a text up with FindString, have FormatMatches compare its conversions with the
 * argument kinds, and only then pass it to FormatUnchecked. Both formatting functions end in
 * FormatV, which sizes the result.
 */
#include "platform/StringTable.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace tw {
namespace {

std::mutex g_tableLock;

// Built on first use, so a table may be registered during static initialisation. Callers hold
// g_tableLock while they use the map.
std::map<unsigned, const char*>& Table()
{
    static std::map<unsigned, const char*> table;
    return table;
}

} // namespace

void RegisterStringTable(const StringTableEntry* entries, size_t count)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    for (size_t i = 0; i < count; ++i)
        Table()[entries[i].id] = entries[i].text;
}

// The lock covers the map, not the text: the pointer is used after the lock is released, so a
// registered text must never be freed.
const char* FindString(unsigned id)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = Table().find(id);
    return it == Table().end() ? nullptr : it->second;
}

std::string LoadString(unsigned id)
{
    const char* text = FindString(id);
    return text ? text : "";
}

std::string FormatV(const char* format, va_list args)
{
    if (!format)
        return {};
    char small[512];
    // The first pass uses up the list it is given, so it gets a copy and args stays fresh for a
    // second pass.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    // A result of 511 characters still fits small with its terminator. One of 512 comes here: 513
    // bytes are allocated, the second pass fills them and the resize drops the terminator.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = FormatV(format, args);
    va_end(args);
    return out;
}

std::string FormatUnchecked(const char* format, ...)
{
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::string out = FormatV(format, args);
#pragma GCC diagnostic pop
    va_end(args);
    return out;
}

// Walks the format as printf would, taking one kind per conversion and one per star. With "%-*.2f"
// and the kinds Int32, Double, the star takes Int32, f takes Double, and next ends at 2, equal to
// count. A leftover argument fails too. format must not be null.
bool FormatMatches(const char* format, const ArgKind* kinds, size_t count)
{
    size_t next = 0;
    auto take = [&](ArgKind want) {
        if (next >= count)
            return false;
        ArgKind have = kinds[next++];
        // A string may be shown as an address, but a plain pointer is refused for %s, which would
        // read through it.
        if (want == ArgKind::Pointer)
            return have == ArgKind::Pointer || have == ArgKind::String;
        return have == want;
    };
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'')
            ++p;
        if (*p == '*') {
            if (!take(ArgKind::Int32))
                return false;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9')
                ++p;
            if (*p == '$')
                return false;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                if (!take(ArgKind::Int32))
                    return false;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    ++p;
            }
        }
        bool wide = false;
        bool longDouble = false;
        if (p[0] == 'h') {
            p += p[1] == 'h' ? 2 : 1;
        } else if (p[0] == 'l') {
            p += p[1] == 'l' ? 2 : 1;
            wide = true;
        } else if (*p == 'z' || *p == 'j' || *p == 't' || *p == 'q') {
            ++p;
            wide = true;
        } else if (*p == 'L') {
            ++p;
            longDouble = true;
        }
        switch (*p) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
            if (longDouble || !take(wide ? ArgKind::Int64 : ArgKind::Int32))
                return false;
            break;
        case 'c':
            if (wide || longDouble || !take(ArgKind::Int32))
                return false;
            break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            if (longDouble || !take(ArgKind::Double))
                return false;
            break;
        case 's':
            if (wide || longDouble || !take(ArgKind::String))
                return false;
            break;
        case 'p':
            if (!take(ArgKind::Pointer))
                return false;
            break;
        default: // %n, wide characters, a format cut in the middle
            // A format that ends inside a conversion stops here with p on the terminator, so the
            // loop never steps past it.
            return false;
        }
    }
    return next == count;
}

} // namespace tw

std::string ShowControlChars(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up (UTF-8 text) are not taken for control codes. A newline
    // becomes the four characters \x0A and cannot break the log line.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            out += tw::Format("\\x%02X", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}
