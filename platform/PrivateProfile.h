#pragma once
// A private-profile (INI) file edited line by line, with the rules Windows'
// GetPrivateProfileString / WritePrivateProfileString follow: section and key
// names compare without regard to ASCII case, the first matching section and
// the first matching key in it win, a written key replaces its line in place
// (or is added after the section's last entry), a new section goes to the end,
// and writing no value deletes the key. Every line the edits do not touch
// (comments, blank lines, unrelated sections, the file's line ends) stays byte
// for byte. The file is changed only by Save, which writes a temporary file
// beside it and renames it over the old one, so a crash leaves either the old
// or the new file, never a mix.
#include <optional>
#include <string>
#include <vector>

namespace tw {

class CPrivateProfile {
public:
    // Reads the file; a missing file is an empty profile. False (with why)
    // when it exists but cannot be read, or is larger than kMaxFileSize.
    bool Load(const std::string& path, std::string& why);
    // Writes the edited profile back atomically (see above). A new file gets
    // mode 0644, an existing one keeps its mode.
    bool Save(std::string& why) const;

    // The trimmed value (one pair of enclosing quotes removed), or nothing.
    std::optional<std::string> Get(const std::string& section, const std::string& key) const;
    // value nullopt deletes the key. False when a name or value holds a line
    // break, or a key holds '=' or starts with ';' or '[' (it could never be
    // read back as written).
    bool Write(const std::string& section, const std::string& key, const std::optional<std::string>& value);

    const std::string& Path() const { return m_path; }
    // The whole text as it would be saved.
    std::string Text() const;

    static constexpr size_t kMaxFileSize = 16u << 20;

private:
    struct Line {
        std::string text; // without its line end
        std::string end;  // "\r\n", "\n" or "" (the last line may have none)
    };
    // Index of the first line of the first section called name, or npos.
    size_t FindSection(const std::string& name) const;
    // One past the section's last line (the next header or the end).
    size_t SectionEnd(size_t header) const;
    size_t FindKey(size_t header, const std::string& key) const;
    void Insert(size_t at, const std::string& text);

    std::string m_path;
    std::vector<Line> m_lines;
    std::string m_newline = "\n";
};

} // namespace tw
