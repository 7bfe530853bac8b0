#pragma once
// Replacing a small file's content in one step.
#include <string>
#include <sys/types.h>

namespace tw {

// Writes text to a temporary file beside path, flushes it to the disk and
// renames it over path, then flushes the folder: a crash leaves the old or
// the new content, never a mix, and a file replaced before another one is
// on the disk before it. The file gets mode, or the mode of the file it
// replaces when keepMode. False, with "cannot write <path>: <reason>" in
// why, when any step fails; path is then untouched.
bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode, bool keepMode, std::string& why);

} // namespace tw
