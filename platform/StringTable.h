#pragma once
// The string table: texts by number, many of them printf formats. A program
// registers its table once at start; the formatting helpers check at run
// time that a table text's conversions match the arguments given, so a wrong
// text can garble a line but never read a missing argument.
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#define TW_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

struct StringTableEntry {
    unsigned id;
    const char* text;
};

namespace tw {

// Adds a table (its texts must live for the whole run). A later table wins
// for an id that both hold.
void RegisterStringTable(const StringTableEntry* entries, size_t count);
// nullptr when the id is in no registered table.
const char* FindString(unsigned id);

std::string FormatV(const char* format, va_list args) TW_PRINTF(1, 0);
std::string Format(const char* format, ...) TW_PRINTF(1, 2);


enum class ArgKind : char { Int32, Int64, Double, String, Pointer, Other };

template <class T>
constexpr ArgKind KindOf()
{
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::string>)
        return ArgKind::String;
    else if constexpr (std::is_same_v<std::decay_t<U>, char*> || std::is_same_v<std::decay_t<U>, const char*>)
        return ArgKind::String;
    else if constexpr (std::is_enum_v<U>)
        return sizeof(U) <= 4 ? ArgKind::Int32 : ArgKind::Int64;
    else if constexpr (std::is_integral_v<U>)
        return sizeof(U) <= 4 ? ArgKind::Int32 : ArgKind::Int64;
    else if constexpr (std::is_floating_point_v<U>)
        return ArgKind::Double;
    else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>)
        return ArgKind::Pointer;
    else
        return ArgKind::Other;
}

// True when every conversion of format takes the next argument of a fitting
// kind and the counts agree. %n and positional arguments never match.
bool FormatMatches(const char* format, const ArgKind* kinds, size_t count);

std::string FormatUnchecked(const char* format, ...);

template <class T>
auto PassArg(const T& value)
{
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, std::string>)
        return value.c_str();
    else if constexpr (std::is_array_v<T>)
        return static_cast<const char*>(value);
    else if constexpr (std::is_enum_v<T>)
        return static_cast<std::underlying_type_t<T>>(value);
    else
        return value;
}

// Formats a text that the compiler cannot check (a table text). A mismatch
// gives the format itself followed by " [bad format]".
template <class... A>
std::string FormatChecked(const char* format, const A&... args)
{
    if (!format)
        return {};
    constexpr ArgKind kinds[] = {KindOf<A>()..., ArgKind::Other};
    static_assert(((KindOf<A>() != ArgKind::Other) && ...), "argument cannot be formatted");
    if (!FormatMatches(format, kinds, sizeof...(A)))
        return std::string(format) + " [bad format]";
    return FormatUnchecked(format, PassArg(args)...);
}

// The table text of id formatted with the arguments; a missing id gives
// "[string <id>]".
template <class... A>
std::string FormatRes(unsigned id, const A&... args)
{
    const char* text = FindString(id);
    if (!text)
        return "[string " + std::to_string(id) + "]";
    return FormatChecked(text, args...);
}

// The table text of id as it stands ("" when missing).
std::string LoadString(unsigned id);

} // namespace tw

// Outside text (a name from the wire or from DNS) for a log or status line:
// every control byte shown as \xHH, nothing cut.
std::string ShowControlChars(std::string_view text);
