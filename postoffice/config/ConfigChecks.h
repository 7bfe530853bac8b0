#pragma once
// What the settings dialogs and korvopo share. The checks every settings
// record passes before it is stored: texts fit their fields and hold no
// control characters, host and domain names are names, what a switch needs
// is there (the Check functions return an empty text when the input is
// fine, else why not, in the dialogs' words). And the list of users.
#include "postoffice/PostOffice.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace po::config {

// What is wrong with a text, if anything. The dialogs and korvopo word it
// each in their own way.
enum class TextFault { None, Empty, TooLong, ControlCharacter, NotHostName };
// At most maxLength bytes and no control characters.
TextFault PlainTextFault(const std::string& text, size_t maxLength);
// Host names, dotted addresses and mail domains: a plain text of letters,
// digits, '.', '-' and '_'.
TextFault HostNameFault(const std::string& text, size_t maxLength, bool allowEmpty);

// Names met one after another, letter case ignored; a list of any length is
// checked in linear time.
class RepeatedNames {
public:
    // True when the name was met before.
    bool Repeated(const std::string& name);

private:
    std::unordered_set<std::string> m_seen; // lower-cased
};

// A user as the user lists show it; aliases joined by ','.
struct UserRow {
    std::string name, display, aliases;
};
// Every user of the post office, in the store's order; fails as
// EnumMailBoxes does.
PORESULT ListUsers(CIPostOffice* po, std::vector<UserRow>& rows);

std::string CheckPlain(const std::string& text, size_t maxLength, const std::string& what);
std::string CheckHost(const std::string& text, size_t maxLength, const std::string& what, bool allowEmpty);

std::string CheckLog(const std::string& path, bool enabled);
std::string CheckRouting(bool useDns, const std::string& dns, bool useRelay, const std::string& relay,
                         long retryMinutes, const std::vector<std::pair<std::string, std::string>>& exceptions);
std::string CheckLocalDomains(const std::vector<std::string>& domains);
// mode 0 needs a mailbox (that it exists is checked against the post office
// by the caller), mode 1 a folder; checkFolder says whether the folder is on
// this computer and can be looked at.
std::string CheckNoMailbox(int mode, const std::string& mailbox, const std::string& folder, bool checkFolder);
std::string CheckDialUp(bool enabled, const std::string& entry);

} // namespace po::config
