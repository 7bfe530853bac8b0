#pragma once
// korvopo's shared pieces: argument reading, the open post office, failures.
#include "postoffice/PostOffice.h"
#include "postoffice/config/ConfigChecks.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvopo {

// Bad input or a refused change: printed after "korvopo: ", exit status 1.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& why) : std::runtime_error(why) {}
};

class Args {
public:
    explicit Args(std::vector<std::string> words) : m_words(std::move(words)) {}
    bool More() const { return m_next < m_words.size(); }
    const std::string& Peek() const { return m_words[m_next]; }
    std::string Word(const std::string& what);
    void End() const; // fails when words are left

private:
    friend class Options;
    std::vector<std::string> m_words;
    size_t m_next = 0;
};

// The rest of the words as "--name VALUE" (or "--name=VALUE") pairs and
// "--flag" switches; anything else fails.
class Options {
public:
    Options(Args& args, std::initializer_list<const char*> withValue,
            std::initializer_list<const char*> flags = {});
    bool Has(const std::string& name) const { return m_values.count(name) != 0; }
    std::string Get(const std::string& name) const; // the last value, "" when absent
    std::string Need(const std::string& name) const;
    std::vector<std::string> All(const std::string& name) const;
    bool Flag(const std::string& name) const { return m_flags.count(name) != 0; }
    bool Empty() const { return m_values.empty() && m_flags.empty(); }

private:
    std::map<std::string, std::vector<std::string>> m_values;
    std::set<std::string> m_flags;
};

class Session {
public:
    ~Session();
    void SetFile(std::string file) { m_file = std::move(file); }
    const std::string& PoOption() const { return m_file; }
    // The post office of a running server: --tcp HOST[:PORT] or --lan
    // COMPUTER[:PORT], with --admin NAME.
    void SetServer(uint32_t locationType, std::string location, std::string admin, std::string password);
    bool Remote() const { return !m_server.empty(); }
    CIPostOffice* Open(); // fails with the store's reason
    // The file, or the server for a remote post office.
    std::string File() const;
    // After a command: a remote post office is saved on its server.
    void Finish();

private:
    std::string m_file;
    uint32_t m_locationType = PO_LOCATION_FILE;
    std::string m_server, m_admin, m_password;
    CIPOManager* m_manager = nullptr;
    CIPostOffice* m_po = nullptr;
};

void Check(PORESULT rc, const std::string& what);
std::string ReadPassword(const std::string& prompt);

// Text for a fixed field: fails unless shorter than maxLength + 1 and free of
// control characters.
void CheckPlainText(const std::string& text, size_t maxLength, const std::string& what);
// Fails with korvopo's words for a fault the configuration checks found in
// text (nothing for TextFault::None).
void Refuse(po::config::TextFault fault, const std::string& text, size_t maxLength, const std::string& what);
// 0 or 1; a number within [low, high].
bool ParseSwitch(const std::string& text, const std::string& what);
uint64_t ParseNumber(const std::string& text, uint64_t low, uint64_t high, const std::string& what);
// Control characters shown as \xNN, so stored text never garbles the output.
std::string Printable(const std::string& text);

void CmdConfig(Session& session, Args& args);

} // namespace korvopo
