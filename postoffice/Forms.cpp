#include "postoffice/Forms.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "postoffice/DistinguishedName.h"
#include "postoffice/Records.h"

#include <algorithm>

namespace po {

namespace {

[[noreturn]] void Fail(int cause)
{
    CArchiveException::Throw(cause);
}

// A text in the archive's form, refused when longer than cap before a byte
// of it is taken. These forms never carry the wide form of a text, so its
// marker is refused too.
std::string ReadText(CArchive& ar, size_t cap = kFormMaxText)
{
    std::string text;
    if (!ar.ReadString(text, cap, false))
        Fail(CArchiveException::generic);
    return text;
}

// A count, refused over cap or when the remaining bytes cannot hold that many
// elements of at least minBytes each.
uint32_t ReadCount(CArchive& ar, uint32_t cap, uint64_t minBytes)
{
    const uint32_t n = ar.ReadCount();
    if (n > cap)
        Fail(CArchiveException::generic);
    ar.EnsureAvailable(uint64_t(n) * minBytes);
    return n;
}

void ReadVersion(CArchive& ar, uint16_t known)
{
    uint16_t version;
    ar >> version;
    if (version != known)
        Fail(CArchiveException::badSchema);
}

void WriteDn(CArchive& ar, const std::string& text)
{
    // A text that is not a name's text form (nothing but the store's own
    // callers could have put one there) goes out as the empty name rather
    // than as bytes no client could read.
    DistinguishedName dn;
    if (!dn.FromText(text))
        dn.RemoveAll();
    dn.Serialize(ar);
}

std::string ReadDn(CArchive& ar)
{
    DistinguishedName dn;
    dn.Serialize(ar);
    std::string text = dn.ToText();
    if (text.size() > kFormMaxText)
        Fail(CArchiveException::generic);
    return text;
}

// Name, display text, name (two bytes at least), alias count.
constexpr uint64_t kMinUserBytes = 1 + 1 + 2 + 2;
constexpr uint64_t kMinRecordBytes = 4 + 4;

void WriteUser(CArchive& ar, const UserForm& user)
{
    ar << user.name << user.display;
    WriteDn(ar, user.distinguishedName);
    ar.WriteCount(static_cast<uint32_t>(user.aliases.size()));
    for (const std::string& alias : user.aliases)
        ar << alias;
}

void ReadUser(CArchive& ar, UserForm& user)
{
    user.name = ReadText(ar);
    user.display = ReadText(ar);
    user.distinguishedName = ReadDn(ar);
    const uint32_t n = ReadCount(ar, kFormMaxAliases, 1);
    user.aliases.clear();
    for (uint32_t i = 0; i < n; ++i)
        user.aliases.push_back(ReadText(ar));
}

void WriteHead(CArchive& ar, const PostOfficeForm& po)
{
    ar << po.name << po.admin;
    ar.WriteCount(static_cast<uint32_t>(po.users.size()));
    for (const UserForm& user : po.users)
        WriteUser(ar, user);
}

void ReadHead(CArchive& ar, PostOfficeForm& po)
{
    po.name = ReadText(ar);
    po.admin = ReadText(ar);
    const uint32_t n = ReadCount(ar, kFormMaxUsers, kMinUserBytes);
    po.users.clear();
    for (uint32_t i = 0; i < n; ++i) {
        UserForm user;
        ReadUser(ar, user);
        po.users.push_back(std::move(user));
    }
}

} // namespace

void WriteUserForm(CArchive& ar, const UserForm& user)
{
    ar << kUserFormVersion;
    WriteUser(ar, user);
}

void ReadUserForm(CArchive& ar, UserForm& user)
{
    ReadVersion(ar, kUserFormVersion);
    ReadUser(ar, user);
}

void WritePostOfficeForm(CArchive& ar, const PostOfficeForm& po)
{
    ar << kPostOfficeFormVersion;
    WriteHead(ar, po);
}

void ReadPostOfficeForm(CArchive& ar, PostOfficeForm& po)
{
    ReadVersion(ar, kPostOfficeFormVersion);
    ReadHead(ar, po);
    po.settings.clear();
}

void WriteWholeForm(CArchive& ar, const PostOfficeForm& po)
{
    ar << kWholeFormVersion;
    WriteHead(ar, po);
    WriteSettingsForm(ar, po.settings);
}

void ReadWholeForm(CArchive& ar, PostOfficeForm& po)
{
    ReadVersion(ar, kWholeFormVersion);
    ReadHead(ar, po);
    ReadSettingsForm(ar, po.settings);
}

void WriteSettingsForm(CArchive& ar, const SettingsForm& settings)
{
    ar << kSettingsFormVersion;
    ar.WriteCount(static_cast<uint32_t>(settings.size()));
    for (const auto& [id, record] : settings) {
        ar << id << static_cast<uint32_t>(record.size());
        ar.Write(record.data(), record.size());
    }
}

void ReadSettingsForm(CArchive& ar, SettingsForm& settings)
{
    ReadVersion(ar, kSettingsFormVersion);
    const uint32_t n = ReadCount(ar, kFormMaxRecords, kMinRecordBytes);
    SettingsForm read;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id, size;
        ar >> id >> size;
        if (DefaultRecordSize(id) == 0 || read.count(id) || size > kFormMaxRecordSize)
            Fail(CArchiveException::generic);
        ar.EnsureAvailable(size);
        // In pieces, so that memory follows the bytes that really came.
        std::string record;
        while (record.size() < size) {
            const size_t take = std::min<size_t>(size - record.size(), 64 * 1024);
            const size_t old = record.size();
            record.resize(old + take);
            if (ar.Read(record.data() + old, take) != take)
                Fail(CArchiveException::endOfFile);
        }
        std::string why;
        if (!ValidateRecord(id, record.data(), record.size(), why))
            Fail(CArchiveException::generic);
        read.emplace(id, std::move(record));
    }
    settings = std::move(read);
}

} // namespace po
