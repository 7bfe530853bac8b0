#pragma once
// The form of a status line: "HH:MM:SS > " + prefix + text, the text with its
// control bytes escaped and cut to STATUS_LINE_MAX characters.
#include <cstddef>
#include <string>

constexpr size_t STATUS_LINE_MAX = 511;

std::string MakeStatusLine(const char* prefix, const std::string& text);
