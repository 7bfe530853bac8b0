#pragma once
// Status lines: "HH:MM:SS > " + prefix + text, the text with its control
// bytes escaped and cut to STATUS_LINE_MAX characters. Each goes to the log
// view and, while there is a server context (ServerContext.h), to standard
// output, one line per write. Callable from any thread.
#include "platform/StringTable.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

constexpr size_t STATUS_LINE_MAX = 511;

void StatusLine(const char* format, ...) TW_PRINTF(1, 2);
// With the connection's id in front: "ID=<id> > ".
void StatusLineWithId(int id, const char* format, ...) TW_PRINTF(2, 3);
template <class... A>
void StatusLineRes(unsigned id, const A&... args)
{
    StatusLine("%s", tw::FormatRes(id, args...).c_str());
}
void AddStatusLine(const char* prefix, const char* format, va_list args) TW_PRINTF(2, 0);

// The log view's entry, which gets every line whole (set by the main frame;
// tests watch the lines through it). Empty: lines only go to standard output.
void SetStatusLineView(std::function<void(const std::string&)> view);

// The form of one line.
std::string MakeStatusLine(const char* prefix, const std::string& text);

// Writes one line (with its end) to standard output in one write, from any
// thread, without a lock and without ever waiting: when the reader of the
// output does not keep up (a full pipe), the line is dropped and counted,
// and the count goes to the log once lines get through again.
void WriteStatusOutput(const std::string& line);
// Lines dropped so far and not yet logged.
uint64_t DroppedStatusLines();
// Looks at what standard output is again (tests that replace it).
void ReopenStatusOutputForTests();
