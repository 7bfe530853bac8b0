#pragma once
// The archive forms of the post office, its users and its settings, as the
// store writes them for clients (TW getPostoffice, getUser, GetWholePostOffice)
// and reads the settings back (TW SetServerInfo). ARCHIVE-FORMS.md beside this
// header describes the bytes for client authors.
//
// The forms are plain data: the file store fills them from its tables, the
// remote post office (over TCP or the LAN) fills them from what a server
// sent, and both write them with the same code. No field holds a password or
// a password hash.
//
// Reading is bounded: every count and length is checked against a cap and
// against the bytes that remain before anything is allocated for it. Faults
// are CArchiveException: endOfFile (data ends, or a count the remaining bytes
// cannot hold), badSchema (a form version this reader does not know), generic
// (over a cap, a malformed distinguished name, a repeated or unknown record).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CArchive;

namespace po {

constexpr uint16_t kUserFormVersion = 1;
constexpr uint16_t kPostOfficeFormVersion = 1;
constexpr uint16_t kWholeFormVersion = 1;
constexpr uint16_t kSettingsFormVersion = 1;

// Caps of the readers.
constexpr size_t kFormMaxText = 4096;
constexpr uint32_t kFormMaxUsers = 1000000;
constexpr uint32_t kFormMaxAliases = 100000;
constexpr uint32_t kFormMaxRecords = 16;
constexpr uint32_t kFormMaxRecordSize = 4u << 20;

struct UserForm {
    std::string name;
    std::string display;
    std::string distinguishedName; // its text form
    std::vector<std::string> aliases;

    bool operator==(const UserForm&) const = default;
};

// Configuration records by property id, each its whole byte record.
using SettingsForm = std::map<uint32_t, std::string>;

struct PostOfficeForm {
    std::string name;
    std::string admin;
    std::vector<UserForm> users; // by name
    SettingsForm settings;       // only in the whole form

    bool operator==(const PostOfficeForm&) const = default;
};

void WriteUserForm(CArchive& ar, const UserForm& user);
void ReadUserForm(CArchive& ar, UserForm& user);

// The post office as a user sees it: no settings.
void WritePostOfficeForm(CArchive& ar, const PostOfficeForm& po);
void ReadPostOfficeForm(CArchive& ar, PostOfficeForm& po);

// The complete post office: users, aliases, distinguished names and settings.
void WriteWholeForm(CArchive& ar, const PostOfficeForm& po);
void ReadWholeForm(CArchive& ar, PostOfficeForm& po);

// Reading checks each record with the store's own record checks, so what
// comes back can be stored as it is.
void WriteSettingsForm(CArchive& ar, const SettingsForm& settings);
void ReadSettingsForm(CArchive& ar, SettingsForm& settings);

} // namespace po
