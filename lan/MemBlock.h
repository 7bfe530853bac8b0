#pragma once
// CMemBlock: one datagram as the channel's reader took it in, header
// included. CMemBlocks: the channel's queue of them, in arrival order.
#include "platform/OwningArray.h"

#include "platform/Mailslot.h"
#include "platform/Object.h"

#include <cstdint>

class CMemBlock : public CObject {
    TW_DECLARE_SERIAL(CMemBlock)
public:
    CMemBlock() = default;
    // With owner, size bytes of zeros that the block frees; without, no buffer.
    CMemBlock(uint16_t size, bool owner);
    CMemBlock(const CMemBlock&) = delete;
    CMemBlock& operator=(const CMemBlock&) = delete;
    ~CMemBlock() override;

    // Frees an owned buffer first.
    void Allocate(uint16_t size, bool owner);

    bool m_bOwner = true;
    uint8_t* m_pData = nullptr;
    uint16_t m_nSize = 0;
    uint16_t m_nCapacity = 0;
    // Where the datagram came from.
    tw::MailslotPeer m_from;

private:
    void Free();
};

class CMemBlocks : public COwningArray<CMemBlock> {
    TW_DECLARE_SERIAL(CMemBlocks)
public:
    // Takes the first block out and hands its buffer to the caller, who
    // frees it with delete[]; returns the buffer's size.
    uint16_t RemoveHead(uint8_t*& pData);
};
