// CIServerConfig: the configuration records, stored whole as their bytes.
#include "postoffice/PostOfficeImpl.h"

#include "platform/Archive.h"
#include "postoffice/Forms.h"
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

std::map<uint32_t, std::string> ServerConfigImpl::ReadAll(Connection& c)
{
    std::map<uint32_t, std::string> records;
    for (uint32_t id : {POPROP_NOMAILBOX, POPROP_DIALUP, POPROP_ROUTING, POPROP_LOCALDOMAINS, POPROP_LOG})
        records[id].assign(DefaultRecordSize(id), '\0');
    Stmt q = c.Prepare("SELECT id, data FROM config");
    while (q.Step()) {
        auto it = records.find(static_cast<uint32_t>(q.Int(0)));
        if (it != records.end() && !q.Blob(1).empty())
            it->second = q.Blob(1);
    }
    return records;
}

// Storing writes every record; loading stores the records that the form
// holds, all in one transaction, and keeps the others. Malformed or refused
// bytes are the archive's exception and change nothing.
PORESULT ServerConfigImpl::Serialize(CArchive& archive)
{
    if (archive.IsStoring()) {
        SettingsForm records;
        PORESULT rc = Guard([&] {
            records = m_db->Read([&](Connection& c) { return ReadAll(c); });
            return PO_OK;
        });
        if (rc == PO_OK)
            WriteSettingsForm(archive, records);
        return rc;
    }
    SettingsForm records;
    ReadSettingsForm(archive, records);
    return Guard([&] {
        m_db->Write([&](Connection& c) {
            for (const auto& [id, record] : records)
                c.Prepare("INSERT OR REPLACE INTO config(id, data) VALUES(?, ?)")
                    .Bind(1, int64_t(id))
                    .BindBlob(2, record.data(), record.size())
                    .Run();
        });
        return PO_OK;
    });
}

} // namespace po
