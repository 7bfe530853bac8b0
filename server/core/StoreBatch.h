#pragma once
// One store transaction on the calling thread: everything the store does
// between the constructor and Commit is committed at once and durably, or,
// when the scope is left without Commit or the commit fails, not at all. A
// store without batches works call by call (IsOpen is false then).
#include "platform/Exceptions.h"
#include "server/core/Message.h"

class CStoreBatch {
public:
    CStoreBatch()
    {
        m_po = GetMessagePostOffice();
        m_open = m_po && m_po->BeginBatch() == 0;
    }
    ~CStoreBatch()
    {
        if (m_open)
            m_po->EndBatch(0);
    }
    CStoreBatch(const CStoreBatch&) = delete;
    CStoreBatch& operator=(const CStoreBatch&) = delete;

    bool IsOpen() const { return m_open; }
    // For work that must not be done call by call, where a failure part-way
    // would leave half of it stored: throws when the batch did not begin
    // (another process holds the store's write lock past the wait, or the
    // store fails).
    void Require() const
    {
        if (!m_open)
            CFileException::Throw(CFileException::generic, -1, "post office transaction");
    }
    // Throws when the commit fails: then nothing of the batch is stored.
    void Commit()
    {
        if (!m_open)
            return;
        m_open = false;
        if (m_po->EndBatch(1) != 0)
            CFileException::Throw(CFileException::diskFull, -1, "post office");
    }

private:
    CIPostOffice* m_po = nullptr;
    bool m_open = false;
};
