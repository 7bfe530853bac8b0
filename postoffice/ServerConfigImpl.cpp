// CIServerConfig: the configuration records, stored whole as their bytes.
#include "postoffice/PostOfficeImpl.h"

#include "platform/Archive.h"
#include "postoffice/Forms.h"
#include "postoffice/Records.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace po {

namespace {

// Each record's revision token lives in the meta table beside the records,
// written in the transaction that sets the record. A random token (not a
// counter) stays distinct across post offices, so a reader that keeps one
// record per token cannot mistake another file's record for it.
std::string RevisionKey(uint32_t id) { return "config-revision:" + std::to_string(id); }

uint64_t NewRevision()
{
    static std::mutex lock;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard<std::mutex> hold(lock);
    return random();
}

// A record and its new revision token, in the caller's transaction.
void StoreRecord(Connection& c, uint32_t id, const void* data, size_t size)
{
    c.Prepare("INSERT OR REPLACE INTO config(id, data) VALUES(?, ?)").Bind(1, int64_t(id)).BindBlob(2, data, size).Run();
    c.Prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)")
        .Bind(1, RevisionKey(id))
        .Bind(2, std::to_string(NewRevision()))
        .Run();
}

} // namespace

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
            StoreRecord(c, id, buffer, size);
        });
        return PO_OK;
    });
}

PORESULT ServerConfigImpl::GetPropertyRevision(uint32_t id, uint64_t& revision)
{
    return Guard([&] {
        const std::string text = m_db->Read([&](Connection& c) {
            Stmt q = c.Prepare("SELECT value FROM meta WHERE key = ?");
            q.Bind(1, RevisionKey(id));
            return q.Step() ? q.Text(0) : std::string();
        });
        if (text.empty())
            return PO_E_FAILED; // never set: no token, and nothing to report
        revision = std::stoull(text);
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
                StoreRecord(c, id, record.data(), record.size());
        });
        return PO_OK;
    });
}

} // namespace po
