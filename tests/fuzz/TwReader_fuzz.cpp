// The TW session's reader of what a peer sends: command strings under the
// session's cap, and the objects that follow "OK ..." (a distinguished name
// after CreateUser and ChangeDistinguishedName, the settings after
// SetServerInfo). The bytes arrive a few at a time and the data's length is
// known only as the object limit, as on the connection. Whatever the bytes,
// a read gives a whole value or fails with an archive exception; what was
// read stores and loads back to the same bytes.
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/MemFile.h"
#include "postoffice/DistinguishedName.h"
#include "postoffice/Forms.h"
#include "server/clientaccess/TarnwickServer.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Bytes as a connection gives them: short reads, and a length that says
// only how far the object limit reaches.
class TrickleFile : public CMemFile {
public:
    explicit TrickleFile(std::string bytes) : CMemFile(std::move(bytes)) {}
    size_t Read(void* buffer, size_t count) override
    {
        return CMemFile::Read(buffer, std::min<size_t>(count, 1 + GetPosition() % 7));
    }
    uint64_t GetLength() const override { return GetPosition() + TW_MAX_OBJECT; }
};

std::string StoreDn(DistinguishedName& dn)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    dn.Serialize(ar);
    ar.Close();
    return file.Detach();
}

void CheckDn(DistinguishedName& dn)
{
    const std::string bytes = StoreDn(dn);
    DistinguishedName back;
    CMemFile file(bytes);
    CArchive ar(&file, CArchive::load);
    back.Serialize(ar);
    if (StoreDn(back) != bytes)
        std::abort();
    DistinguishedName fromText;
    if (!fromText.FromText(dn.ToText()) || StoreDn(fromText) != bytes)
        std::abort();
}

void CheckSettings(const po::SettingsForm& settings)
{
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        po::WriteSettingsForm(ar, settings);
        ar.Close();
    }
    po::SettingsForm back;
    CMemFile in(file.Data());
    CArchive ar(&in, CArchive::load);
    po::ReadSettingsForm(ar, back);
    if (back != settings)
        std::abort();
}

bool Is(const std::string& word, const char* name)
{
    return strcasecmp(word.c_str(), name) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TrickleFile file(std::string(reinterpret_cast<const char*>(data), size));
    try {
        CArchive ar(&file, CArchive::load);
        for (int frames = 0; frames < 16; ++frames) {
            std::string command;
            if (!ar.ReadString(command, TW_MAX_COMMAND))
                return 0;
            std::string word = command.substr(0, command.find(' '));
            if (Is(word, "CreateUser") || Is(word, "ChangeDistinguishedName")) {
                DistinguishedName dn;
                dn.Serialize(ar);
                CheckDn(dn);
            } else if (Is(word, "SetServerInfo")) {
                po::SettingsForm settings;
                po::ReadSettingsForm(ar, settings);
                CheckSettings(settings);
            }
        }
    } catch (const CArchiveException&) {
    }
    return 0;
}
