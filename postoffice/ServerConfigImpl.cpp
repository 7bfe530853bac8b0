// CIServerConfig: the configuration records, stored whole as their bytes.
#include "postoffice/PostOfficeImpl.h"

#include "postoffice/Records.h"

#include <algorithm>
#include <cstring>

namespace po {

uint32_t ServerConfigImpl::Release()
{
    uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

PORESULT ServerConfigImpl::GetProperty(uint32_t id, void* buffer, unsigned long* size)
{
    if (!size)
        return PO_E_FAILED;
    return Guard([&] {
        const size_t fixed = DefaultRecordSize(id);
        if (fixed == 0)
            throw StoreError(PO_E_FAILED, "unknown property id " + std::to_string(id));
        std::string record = m_db->Read([&](Connection& c) {
            Stmt q = c.Prepare("SELECT data FROM config WHERE id = ?");
            q.Bind(1, int64_t(id));
            return q.Step() ? q.Blob(0) : std::string();
        });
        if (record.empty())
            record.assign(fixed, '\0'); // never set: all zeros
        if (buffer) {
            const size_t n = std::min<size_t>(record.size(), *size);
            memcpy(buffer, record.data(), n);
        }
        *size = record.size();
        return PO_OK;
    });
}

PORESULT ServerConfigImpl::SetProperty(uint32_t id, const void* buffer, unsigned long size)
{
    return Guard([&] {
        std::string why;
        if (!ValidateRecord(id, buffer, size, why))
            throw StoreError(PO_E_FAILED, why);
        m_db->Write([&](Connection& c) {
            c.Prepare("INSERT OR REPLACE INTO config(id, data) VALUES(?, ?)")
                .Bind(1, int64_t(id))
                .BindBlob(2, buffer, size)
                .Run();
        });
        return PO_OK;
    });
}

PORESULT ServerConfigImpl::Serialize(CArchive&)
{
    SetLastError("the archive form of the settings is not available yet");
    return PO_E_FAILED;
}

} // namespace po
