// The text checks the settings dialogs and korvopo share, each wording the
// fault its own way.
#include "postoffice/config/ConfigChecks.h"

#include "postoffice/Records.h"

#include <gtest/gtest.h>

namespace {

using po::config::TextFault;

TEST(ConfigChecksTest, TextFaults)
{
    // Each text goes through both checks. Only the host check looks at allowEmpty, so an empty
    // text is never a fault as plain text.
    struct Case {
        std::string text;
        bool allowEmpty;
        TextFault plain, host;
    };
    // The limit of 20 is inclusive: 20 letters pass and 21 are too long. The byte 0x7f counts as a
    // control character like the tab, while a blank or a slash is a fault only in a host name.
    const Case cases[] = {
        {"mail.example", false, TextFault::None, TextFault::None},
        {"192.0.2.1", false, TextFault::None, TextFault::None},
        {"relay_1-a.example", false, TextFault::None, TextFault::None},
        {"", false, TextFault::None, TextFault::Empty},
        {"", true, TextFault::None, TextFault::None},
        {std::string(21, 'a'), false, TextFault::TooLong, TextFault::TooLong},
        {std::string(20, 'a'), false, TextFault::None, TextFault::None},
        {"a\tb", false, TextFault::ControlCharacter, TextFault::ControlCharacter},
        {"a\x7f", false, TextFault::ControlCharacter, TextFault::ControlCharacter},
        {"bad host!", false, TextFault::None, TextFault::NotHostName},
        {"a/b", false, TextFault::None, TextFault::NotHostName},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(po::config::PlainTextFault(c.text, 20), c.plain) << c.text;
        EXPECT_EQ(po::config::HostNameFault(c.text, 20, c.allowEmpty), c.host) << c.text;
    }
    // The dialogs' words for them.
    EXPECT_EQ(po::config::CheckHost("bad host!", 255, "The relay host", true),
              "The relay host 'bad host!' is not a host or domain name");
    // Names the limit instead of quoting the overlong text.
    EXPECT_EQ(po::config::CheckPlain(std::string(300, 'a'), 255, "The log file"),
              "The log file is longer than 255 characters");
}

TEST(ConfigChecksTest, TheLongestListOfLocalDomainsIsCheckedForRepeats)
{
    // As many names as the record counts; checking them must not cost the
    // square of that.
    std::vector<std::string> domains;
    // Comparing each pair would take about two thousand million comparisons for these names.
    for (int i = 0; i < 65535; ++i)
        domains.push_back("d" + std::to_string(i) + ".example");
    EXPECT_EQ(po::config::CheckLocalDomains(domains), "");
    // Repeats are found regardless of case: this matches d17.example from the loop, and the
    // message quotes the later spelling.
    domains.back() = "D17.EXAMPLE";
    EXPECT_EQ(po::config::CheckLocalDomains(domains), "The domain 'D17.EXAMPLE' is given twice.");
    // Makes 65536 names, one too many. The repeated D17 is still in the list, so this also shows
    // that the count is reported ahead of the repeat.
    domains.push_back("one.more.example");
    EXPECT_EQ(po::config::CheckLocalDomains(domains), "There are too many domains.");
}

} // namespace
