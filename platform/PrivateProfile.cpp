/*
 * Reads and edits an INI-style file as a list of lines, so that comments, blank lines and line
 * ends that no edit touches are written back as they were read. Load fills the list, Get and Write
 * find a section and then a key in it, and Save passes the joined text to ReplaceFile. Write
 * changes only memory until Save is called. Names match without regard to case, and the first
 * matching section, then the first matching key within it, is the one used.
 */
#include "platform/PrivateProfile.h"

#include "platform/ReplaceFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace {

std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool SameName(const std::string& a, const std::string& b)
{
    // strcasecmp stops at a zero byte, so the lengths are compared too.
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The section name of a header line, or nothing.
std::optional<std::string> HeaderName(const std::string& line)
{
    std::string t = Trim(line);
    if (t.empty() || t[0] != '[')
        return std::nullopt;
    size_t close = t.find(']');
    // For "[ Main ] x" this gives "Main": text after the bracket is ignored. Without a closing
    // bracket the rest of the line is the name.
    return Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

// The key of an entry line, or nothing (comments and lines without '=').
std::optional<std::string> KeyName(const std::string& line)
{
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[')
        return std::nullopt;
    // The first '=' divides the line, so a value may contain more of them.
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        return std::nullopt;
    return Trim(t.substr(0, eq));
}

// A line break inside a written name or value would come back as separate lines at the next Load.
// Zero bytes are refused along with them.
bool HasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos;
}

} // namespace

bool CPrivateProfile::Load(const std::string& path, std::string& why)
{
    m_path = path;
    m_lines.clear();
    m_newline = "\n";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an empty profile and not an error; m_path is already set, so a later
        // Save knows where to write.
        if (errno == ENOENT)
            return true;
        why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = "cannot read " + path + ": " + strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, size_t(n));
        // Checked after each block, so an oversized file is given up at most one buffer past the
        // limit.
        if (text.size() > kMaxFileSize) {
            why = path + " is larger than " + std::to_string(kMaxFileSize) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        Line line;
        // A last line without a line end keeps an empty end, which lets Text() reproduce the file
        // exactly. An empty file gives no lines at all.
        if (nl == std::string::npos) {
            line.text = text.substr(start);
            start = text.size();
        } else {
            size_t end = nl;
            line.end = "\n";
            // The carriage return counts as part of the line end: "a=1\r\n" is split into "a=1"
            // and "\r\n". The test on start keeps an empty first line from reading before the
            // text.
            if (end > start && text[end - 1] == '\r') {
                end--;
                line.end = "\r\n";
            }
            line.text = text.substr(start, end - start);
            start = nl + 1;
            // New lines follow the file's own habit, taken from its first line.
            if (first)
                m_newline = line.end;
            first = false;
        }
        m_lines.push_back(std::move(line));
    }
    return true;
}

std::string CPrivateProfile::Text() const
{
    std::string text;
    for (const Line& line : m_lines)
        text += line.text + line.end;
    return text;
}

bool CPrivateProfile::Save(std::string& why) const
{
    return ReplaceFile(m_path, Text(), 0644, true, why);
}

size_t CPrivateProfile::FindSection(const std::string& name) const
{
    for (size_t i = 0; i < m_lines.size(); i++) {
        auto header = HeaderName(m_lines[i].text);
        if (header && SameName(*header, name))
            return i;
    }
    return std::string::npos;
}

// Returns the index just past the section: that of the next header line, or the number of lines
// for the last section.
size_t CPrivateProfile::SectionEnd(size_t header) const
{
    size_t i = header + 1;
    while (i < m_lines.size() && !HeaderName(m_lines[i].text))
        i++;
    return i;
}

size_t CPrivateProfile::FindKey(size_t header, const std::string& key) const
{
    for (size_t i = header + 1, end = SectionEnd(header); i < end; i++) {
        auto name = KeyName(m_lines[i].text);
        if (name && SameName(*name, key))
            return i;
    }
    return std::string::npos;
}

// Puts a new line in front of index at, which may equal the number of lines to append. The text
// must come without a line end, as m_newline is added here.
void CPrivateProfile::Insert(size_t at, const std::string& text)
{
    // The line before may be the file's last one, written without a line end.
    if (at > 0 && m_lines[at - 1].end.empty())
        m_lines[at - 1].end = m_newline;
    m_lines.insert(m_lines.begin() + long(at), Line{text, m_newline});
}

std::optional<std::string> CPrivateProfile::Get(const std::string& section, const std::string& key) const
{
    size_t header = FindSection(section);
    if (header == std::string::npos)
        return std::nullopt;
    size_t line = FindKey(header, key);
    if (line == std::string::npos)
        return std::nullopt;
    const std::string& text = m_lines[line].text;
    // The search for '=' cannot fail, since FindKey returns only lines that have one.
    std::string value = Trim(text.substr(text.find('=') + 1));
    // One matching pair of quotes is removed after trimming, so blanks inside the quotes survive.
    // A lone quote character is too short for a pair and stays.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return value;
}

bool CPrivateProfile::Write(const std::string& section, const std::string& key,
                            const std::optional<std::string>& value)
{
    const std::string name = Trim(key);
    // Refuses whatever would be read back as something else, such as a key starting with ';',
    // which would turn into a comment. Nothing has been changed when this returns false.
    if (HasLineBreak(section) || HasLineBreak(key) || (value && HasLineBreak(*value)) || name.empty() ||
        name.find('=') != std::string::npos || name[0] == ';' || name[0] == '[' ||
        section.find(']') != std::string::npos)
        return false;
    size_t header = FindSection(section);
    if (header == std::string::npos) {
        // No value means delete, and deleting from a section that does not exist is already done.
        if (!value)
            return true;
        Insert(m_lines.size(), "[" + section + "]");
        Insert(m_lines.size(), name + "=" + *value);
        return true;
    }
    size_t line = FindKey(header, name);
    if (line != std::string::npos) {
        if (!value) {
            // The whole line goes, but the header stays even when this was the section's last
            // entry.
            m_lines.erase(m_lines.begin() + long(line));
            return true;
        }
        // Only the text is replaced, so the line keeps its own line end; blanks around the old '='
        // are not kept.
        m_lines[line].text = name + "=" + *value;
        return true;
    }
    if (!value)
        return true;
    // After the section's last non-blank line, so the blank lines that set it
    // off from the next section stay where they are.
    size_t at = SectionEnd(header);
    // With the header at 0, entries at 1 and 2, a blank line at 3 and the next header at 4, at
    // moves from 4 to 3. The bound stops it right after the header when the section holds only
    // blank lines.
    while (at > header + 1 && Trim(m_lines[at - 1].text).empty())
        at--;
    Insert(at, name + "=" + *value);
    return true;
}

} // namespace tw
