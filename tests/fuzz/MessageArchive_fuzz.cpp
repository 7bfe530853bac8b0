// Loads a CMessage from arbitrary bytes, as a queue element or a LAN client's
// transfer would bring it. Whatever the bytes, the load either gives a whole
// message or fails with an archive or memory exception, with nothing leaked.
// A message that loads is stored and loaded again: the second stored form
// must equal the first, and every header record it carries goes through the
// header decoder.
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/MemFile.h"
#include "server/core/Message.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string Store(const CMessage& m)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    m.Store(ar);
    ar.Close();
    return file.Detach();
}

std::unique_ptr<CMessage> Load(const std::string& bytes)
{
    CMemFile file(bytes);
    CArchive ar(&file, CArchive::load);
    return std::unique_ptr<CMessage>(CMessage::LoadFromClient(ar));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<CMessage> message;
    try {
        message = Load(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const CArchiveException&) {
        return 0;
    } catch (const CMemoryException&) {
        return 0;
    }
    std::string first = Store(*message);
    std::unique_ptr<CMessage> again = Load(first);
    if (Store(*again) != first)
        std::abort();

    CMessage decoded;
    for (const CHeaderRecord* record : message->m_headers)
        decoded.ParseHeaderField(record->m_strName + ": " + record->m_strValue);
    return 0;
}
