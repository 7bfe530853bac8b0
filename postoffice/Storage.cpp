// CStorage: one mailbox storage (a system queue or a user's mailbox) and the
// enumerator of its elements.
#include "postoffice/Storage.h"

#include "platform/Exceptions.h"
#include "postoffice/StreamImpl.h"

#include <atomic>

namespace po {

namespace {

// Walks by sequence number: the position is "after seq N", so an element
// destroyed meanwhile (the current one included) just is not met again, and
// one committed later with a higher number is met if the walk gets there.
class EnumImpl : public IEnumSTATSTG {
public:
    EnumImpl(std::shared_ptr<Database> db, int64_t storage) : m_db(std::move(db)), m_storage(storage) {}

    // Fills up to count entries and returns 0 when it got them all, 1 when the elements ran out
    // first. With three elements left and count 2, the first call returns 0 with two entries, the
    // next returns 1 with one.
    PORESULT Next(uint32_t count, STATSTG* entries, uint32_t* fetched) override
    {
        // Kept outside the try so that a failure part way still reports how many entries were
        // filled.
        uint32_t got = 0;
        try {
            m_db->Read([&](Connection& c) {
                Stmt q = c.Prepare("SELECT e.seq, c.length FROM elements e JOIN content c ON c.id = e.content"
                                   " WHERE e.storage = ? AND e.seq > ? ORDER BY e.seq LIMIT ?");
                q.Bind(1, m_storage).Bind(2, m_after).Bind(3, int64_t(count));
                while (got < count && q.Step()) {
                    // The position moves with each row handed out, so the next call goes on after
                    // the last one delivered, even when this call fails later.
                    m_after = q.Int(0);
                    entries[got].name = ElementName(m_after);
                    entries[got].size = uint64_t(q.Int(1));
                    got++;
                }
            });
        } catch (const StoreError& e) {
            SetLastError(e.what());
            if (fetched)
                *fetched = got;
            return e.Code();
        }
        if (fetched)
            *fetched = got;
        return got == count ? 0 : 1;
    }
    PORESULT Reset() override
    {
        m_after = 0;
        return PO_OK;
    }
    uint32_t AddRef() override { return ++m_refs; }
    // The decremented count is kept in a local because the object may be gone by the time it is
    // returned.
    uint32_t Release() override
    {
        uint32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

private:
    // Shared ownership keeps the database alive for the walk even if the CStorage that made this
    // enumerator goes first.
    std::shared_ptr<Database> m_db;
    int64_t m_storage;
    int64_t m_after = 0;
    // Starts at 1 for the caller of EnumElements, who ends it with Release.
    std::atomic<uint32_t> m_refs{1};
};

} // namespace

} // namespace po

using namespace po;

CStorage::CStorage() = default;
CStorage::CStorage(const CStorage&) = default;
CStorage& CStorage::operator=(const CStorage&) = default;
CStorage::~CStorage() = default;

bool CStorage::IsValid() const
{
    return m_impl != nullptr;
}

void CStorage::Attach(std::shared_ptr<StorageImpl> impl)
{
    m_impl = std::move(impl);
}

PORESULT CStorage::EnumElements(IEnumSTATSTG*& enumerator)
{
    // Cleared first, so a failed call does not leave the caller with an old pointer.
    enumerator = nullptr;
    if (!m_impl)
        return PO_E_FAILED;
    enumerator = new EnumImpl(m_impl->db, m_impl->storage);
    return PO_OK;
}

PORESULT CStorage::OpenStream(COleStream& stream, const char* name, unsigned mode, void*)
{
    // Runs before any check, so whatever the stream was attached to is let go even if the open
    // then fails.
    stream.Abort();
    if (!m_impl)
        return PO_E_FAILED;
    const int64_t seq = ParseElementName(name);
    // A name that does not parse is reported just like one that is not stored; name may be null
    // here, hence the guard in the message.
    if (seq < 0) {
        SetLastError(std::string("no element named '") + (name ? name : "") + "'");
        return PO_E_FAILED;
    }
    try {
        // Either of the two lowest mode bits asks for writing: 0x12 & 0x3 is 2, so writable, while
        // 0x10 & 0x3 is 0, so reading only.
        const bool writable = (mode & 0x3) != 0;
        auto impl = StreamImpl::OpenElement(m_impl->db, m_impl->storage, seq, writable);
        if (!impl) {
            SetLastError(std::string("no element named '") + name + "'");
            return PO_E_FAILED;
        }
        stream.Attach(std::move(impl));
        return PO_OK;
    } catch (const StoreError& e) {
        SetLastError(e.what());
        return e.Code();
    } catch (const CFileException&) {
        // StreamImpl::Fail has already kept the reason for this thread before it throws, so a
        // damaged element needs no SetLastError here.
        return PO_E_FAILED;
    }
}

PORESULT CStorage::CreateStream(COleStream& stream, const char* name, unsigned mode, void*)
{
    stream.Abort();
    if (!m_impl || name != nullptr) // the store names every element itself
        return PO_E_FAILED;
    // Nothing is stored yet: the element gets its number and name when the stream is committed.
    stream.Attach(StreamImpl::CreateElement(m_impl->db, m_impl->storage, (mode & STGM_DURABLE) != 0));
    return PO_OK;
}

PORESULT CStorage::DestroyElement(const char* name)
{
    if (!m_impl)
        return PO_E_FAILED;
    const int64_t seq = ParseElementName(name);
    if (seq < 0)
        return PO_E_FAILED;
    try {
        // Lookup and both deletes share one Write call. The lookup also checks the storage, so a
        // number from another mailbox is not found and the delete can go by seq alone.
        bool found = m_impl->db->Write([&](Connection& c) {
            Stmt q = c.Prepare("SELECT content FROM elements WHERE seq = ? AND storage = ?");
            q.Bind(1, seq).Bind(2, m_impl->storage);
            if (!q.Step())
                return false;
            const int64_t content = q.Int(0);
            c.Prepare("DELETE FROM elements WHERE seq = ?").Bind(1, seq).Run();
            // The id was read before the row went, since the row is what links the element to its
            // content.
            m_impl->db->DeleteContent(c, content);
            return true;
        }, Database::Sync::Lazy);
        return found ? PO_OK : PO_E_FAILED;
    } catch (const StoreError& e) {
        SetLastError(e.what());
        return e.Code();
    }
}
