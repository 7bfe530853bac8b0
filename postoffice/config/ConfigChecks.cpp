/*
 * Checks settings texts and records, and lists the users of a post office. PlainTextFault and
 * HostNameFault find what is wrong, Word puts it into a sentence, and CheckPlain and CheckHost
 * join the two for the record checks. Those stop at the first problem; where a switch is involved,
 * they check the form of the texts first and then whether the switch has what it needs. Nothing is
 * kept between calls except the names inside a RepeatedNames object.
 */
#include "postoffice/config/ConfigChecks.h"

#include "postoffice/Records.h"

#include <cctype>
#include <sys/stat.h>

namespace po::config {

TextFault PlainTextFault(const std::string& text, size_t maxLength)
{
    if (text.size() > maxLength)
        return TextFault::TooLong;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative
    // and count as below 0x20. A tab (0x09) is refused, a blank (0x20) passes.
    for (char ch : text)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            return TextFault::ControlCharacter;
    return TextFault::None;
}

TextFault HostNameFault(const std::string& text, size_t maxLength, bool allowEmpty)
{
    // Decided before the other tests, because PlainTextFault accepts an empty text.
    if (text.empty())
        return allowEmpty ? TextFault::None : TextFault::Empty;
    if (TextFault fault = PlainTextFault(text, maxLength); fault != TextFault::None)
        return fault;
    // isalnum is undefined for negative values, hence the cast. A colon is not in the set, so
    // "alpha:25" gives NotHostName.
    for (char ch : text)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_')
            return TextFault::NotHostName;
    return TextFault::None;
}

bool RepeatedNames::Repeated(const std::string& name)
{
    std::string key = name;
    for (char& ch : key)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // insert both looks up and adds: its second value is false when the key was there. After
    // "Alpha", the name "ALPHA" gives the same key and counts as repeated.
    return !m_seen.insert(std::move(key)).second;
}

PORESULT ListUsers(CIPostOffice* po, std::vector<UserRow>& rows)
{
    rows.clear();
    // The callback captures nothing, so it can be passed as a plain function; rows reaches it
    // through context.
    auto collect = [](CIMailBox* box, void* context) -> int {
        UserRow row;
        char name[64] = "";
        box->GetName(name, sizeof name);
        row.name = name;
        box->GetDisplayName(row.display);
        box->GetAliases(row.aliases);
        // Trailing line feeds go before the others become commas: "a\nb\n" ends as "a,b" and not
        // "a,b,".
        while (!row.aliases.empty() && row.aliases.back() == '\n')
            row.aliases.pop_back();
        for (char& ch : row.aliases)
            if (ch == '\n')
                ch = ',';
        static_cast<std::vector<UserRow>*>(context)->push_back(std::move(row));
        return 0;
    };
    return po->EnumMailBoxes(collect, &rows);
}

namespace {

std::string Word(TextFault fault, const std::string& text, size_t maxLength, const std::string& what)
{
    // Only NotHostName quotes the text, and by then it has passed the length and control character
    // tests. None leaves the switch and gives the empty result.
    switch (fault) {
    case TextFault::None:
        break;
    case TextFault::Empty:
        return what + " must not be empty";
    case TextFault::TooLong:
        return what + " is longer than " + std::to_string(maxLength) + " characters";
    case TextFault::ControlCharacter:
        return what + " holds a control character";
    case TextFault::NotHostName:
        return what + " '" + text + "' is not a host or domain name";
    }
    return {};
}

} // namespace

std::string CheckPlain(const std::string& text, size_t maxLength, const std::string& what)
{
    return Word(PlainTextFault(text, maxLength), text, maxLength, what);
}

std::string CheckHost(const std::string& text, size_t maxLength, const std::string& what, bool allowEmpty)
{
    return Word(HostNameFault(text, maxLength, allowEmpty), text, maxLength, what);
}

std::string CheckLog(const std::string& path, bool enabled)
{
    // The size of the field less one, which leaves room for the terminating null. The path is
    // checked even when the log is off.
    if (std::string why = CheckPlain(path, sizeof(PO_LOG_INFO::szPath) - 1, "The log file"); !why.empty())
        return why;
    if (enabled && path.empty())
        return "An enabled log needs a file.";
    return {};
}

std::string CheckRouting(bool useDns, const std::string& dns, bool useRelay, const std::string& relay,
                         long retryMinutes, const std::vector<std::pair<std::string, std::string>>& exceptions)
{
    // Both may be empty at this point, and both are checked even with their switches off. Whether
    // one is required is decided at the end.
    std::string why = CheckHost(dns, 255, "The DNS server", true);
    if (why.empty())
        why = CheckHost(relay, 255, "The relay host", true);
    if (!why.empty())
        return why;
    if (retryMinutes < 1 || retryMinutes > 65535)
        return "The retry period must be 1 to 65535 minutes.";
    if (exceptions.size() > 65535)
        return "There are too many routing exceptions.";
    // Unlike the servers above, an exception needs both its parts.
    for (const auto& [domain, host] : exceptions) {
        why = CheckHost(domain, 255, "The exception's domain", false);
        if (why.empty())
            why = CheckHost(host, 255, "The exception's host", false);
        if (!why.empty())
            return why;
    }
    if (useDns && dns.empty())
        return "Finding mail exchangers needs a DNS server.";
    if (useRelay && relay.empty())
        return "Sending through a relay needs a relay host.";
    return {};
}

std::string CheckLocalDomains(const std::vector<std::string>& domains)
{
    if (domains.size() > 65535)
        return "There are too many domains.";
    RepeatedNames seen;
    for (const std::string& domain : domains) {
        // The form is checked before the repetition, so a malformed name is reported as such even
        // when it occurs twice.
        if (std::string why = CheckHost(domain, PO_LOCALDOMAIN_SIZE - 1, "The domain", false); !why.empty())
            return why;
        if (seen.Repeated(domain))
            return "The domain '" + domain + "' is given twice.";
    }
    return {};
}

std::string CheckNoMailbox(int mode, const std::string& mailbox, const std::string& folder, bool checkFolder)
{
    std::string why = CheckPlain(mailbox, sizeof(PO_NOMAILBOX_INFO::szMailbox) - 1, "The mailbox");
    if (why.empty())
        why = CheckPlain(folder, sizeof(PO_NOMAILBOX_INFO::szFolder) - 1, "The folder");
    if (!why.empty())
        return why;
    if (mode == PO_NOMAILBOX_FORWARD && mailbox.empty())
        return "Forwarding needs the mailbox that takes the mail.";
    if (mode == PO_NOMAILBOX_SAVE_FILE) {
        struct stat st {};
        if (folder.empty())
            return "Saving needs the folder the mail goes into.";
        // checkFolder is tested first, so a folder on another computer is never looked up here.
        // stat follows symbolic links, so a link to a folder is accepted.
        if (checkFolder && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            return "'" + folder + "' is not a folder.";
    }
    return {};
}

std::string CheckDialUp(bool enabled, const std::string& entry)
{
    if (std::string why = CheckPlain(entry, sizeof(PO_DIALUP_INFO::szEntry) - 1, "The connection"); !why.empty())
        return why;
    // The name may stay empty while dialling is off.
    if (enabled && entry.empty())
        return "Dialling needs the connection's name.";
    return {};
}

} // namespace po::config
