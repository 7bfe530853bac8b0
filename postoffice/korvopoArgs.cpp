// korvopo: reading the command line, strictly.
#include "postoffice/KorvopoCommon.h"

#include <cstdio>

namespace korvopo {

// Takes the command line apart word by word and turns text into checked values, throwing Failure
// at the first thing it does not accept. Handlers take their fixed words from Args first; then
// either End confirms that nothing is left, or Options consumes all the rest. The parsing helpers
// name the offending option in their messages and pass the user's text through Printable before
// showing it.
std::string Args::Word(const std::string& what)
{
    if (!More())
        throw Failure("missing " + what);
    return m_words[m_next++];
}

void Args::End() const
{
    if (More())
        throw Failure("unexpected argument '" + Printable(Peek()) + "'");
}

// Reads to the end of the words, so positional words must be taken before. Options in withValue
// need a value, as "--name X" or "--name=X"; those in flags take none.
Options::Options(Args& args, std::initializer_list<const char*> withValue, std::initializer_list<const char*> flags)
{
    const std::set<std::string> valued(withValue.begin(), withValue.end());
    const std::set<std::string> switches(flags.begin(), flags.end());
    while (args.More()) {
        std::string word = args.Word("option");
        std::string value;
        bool inlineValue = false;
        if (word.rfind("--", 0) == 0) {
            // Splits at the first equals sign only: "--exception=a.org=b.org" gives the option
            // --exception with the value "a.org=b.org".
            auto eq = word.find('=');
            if (eq != std::string::npos) {
                value = word.substr(eq + 1);
                word.resize(eq);
                inlineValue = true;
            }
        }
        // A flag written with a value, such as "--clear-exceptions=1", is not taken here and ends
        // as an unknown option below.
        if (switches.count(word) && !inlineValue) {
            m_flags.insert(word);
            continue;
        }
        if (!valued.count(word)) {
            if (word.rfind("--", 0) == 0)
                throw Failure("unknown option '" + Printable(word) + "'");
            throw Failure("unexpected argument '" + Printable(word) + "'");
        }
        // The next word is the value whatever it looks like: "--path --enabled" sets the path to
        // "--enabled".
        if (!inlineValue)
            value = args.Word("value after " + word);
        // Repeats are collected in order. Get returns the last one, All the whole list.
        m_values[word].push_back(value);
    }
}

// An option left out and one given an empty value both return an empty string; use Has to tell
// them apart.
std::string Options::Get(const std::string& name) const
{
    auto it = m_values.find(name);
    return it == m_values.end() ? std::string() : it->second.back();
}

// Demands that the option is present, not that its value is non-empty.
std::string Options::Need(const std::string& name) const
{
    if (!Has(name))
        throw Failure("missing " + name);
    return Get(name);
}

std::vector<std::string> Options::All(const std::string& name) const
{
    auto it = m_values.find(name);
    return it == m_values.end() ? std::vector<std::string>() : it->second;
}

// Turns a fault found by the shared text checks into a message. Text with control characters is
// not repeated in it.
void Refuse(po::config::TextFault fault, const std::string& text, size_t maxLength, const std::string& what)
{
    using po::config::TextFault;
    switch (fault) {
    case TextFault::None:
        return;
    case TextFault::Empty:
        throw Failure(what + " must not be empty");
    case TextFault::TooLong:
        throw Failure(what + " is too long: " + std::to_string(text.size()) + " characters, at most " +
                      std::to_string(maxLength));
    case TextFault::ControlCharacter:
        throw Failure(what + " must not hold control characters");
    case TextFault::NotHostName:
        throw Failure(what + " '" + Printable(text) + "' is not a host or domain name");
    }
}

void CheckPlainText(const std::string& text, size_t maxLength, const std::string& what)
{
    Refuse(po::config::PlainTextFault(text, maxLength), text, maxLength, what);
}

bool ParseSwitch(const std::string& text, const std::string& what)
{
    if (text == "0")
        return false;
    if (text == "1")
        return true;
    throw Failure(what + " takes 0 or 1, not '" + Printable(text) + "'");
}

uint64_t ParseNumber(const std::string& text, uint64_t low, uint64_t high, const std::string& what)
{
    uint64_t value = 0;
    size_t at = 0;
    int base = 10;
    // A hexadecimal number needs at least one digit after the prefix; "0x" alone is read as
    // decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    // Empty text fails here, before the loop. A sign or a space fails inside it as a non-digit.
    bool ok = at < text.size();
    for (; ok && at < text.size(); at++) {
        const char ch = text[at];
        int digit = ch >= '0' && ch <= '9' ? ch - '0'
                  : base == 16 && ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                  : base == 16 && ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                  : -1;
        // Tests for overflow before multiplying. For 18446744073709551616 the value so far is
        // 1844674407370955161 and the limit for a last digit of 6 is 1844674407370955160, so it is
        // refused instead of wrapping to 0.
        if (digit < 0 || value > (UINT64_MAX - uint64_t(digit)) / uint64_t(base))
            ok = false;
        else
            value = value * uint64_t(base) + uint64_t(digit);
    }
    if (!ok || value < low || value > high)
        throw Failure(what + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
                      ", not '" + Printable(text) + "'");
    return value;
}

// Makes text fit for one line of output: a line feed becomes \x0A. The backslash is escaped too,
// so an escape cannot be confused with the same characters in the text.
std::string Printable(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        // Compared as unsigned, because bytes from 0x80 up can be negative as char and would be
        // escaped as control characters; this way UTF-8 text passes unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || ch == '\\') {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace korvopo
