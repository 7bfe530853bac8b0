#pragma once
// The form of a status line: "HH:MM:SS > " + prefix + text, the text with its
// control bytes escaped and cut to STATUS_LINE_MAX characters.
#include <cstddef>
#include <string>

constexpr size_t STATUS_LINE_MAX = 511;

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
