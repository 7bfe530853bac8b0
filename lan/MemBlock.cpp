/*
 * Ties a datagram buffer's lifetime to its block through m_bOwner, until RemoveHead passes the
 * buffer to the caller.
 */
#include "lan/MemBlock.h"

TW_IMPLEMENT_SERIAL(CMemBlock, &CObject::classCObject, VERSIONABLE_SCHEMA | 0)
TW_IMPLEMENT_SERIAL(CMemBlocks, &classCObArray, VERSIONABLE_SCHEMA | 0)

CMemBlock::CMemBlock(uint16_t size, bool owner)
{
    Allocate(size, owner);
}

CMemBlock::~CMemBlock()
{
    Free();
}

void CMemBlock::Free()
{
    if (m_bOwner)
        delete[] m_pData;
    m_pData = nullptr;
}

void CMemBlock::Allocate(uint16_t size, bool owner)
{
    // Must run before m_bOwner changes: Free judges the old buffer by the old flag.
    Free();
    m_bOwner = owner;
    if (owner)
        m_pData = new uint8_t[size]();
    m_nSize = m_nCapacity = size;
}

uint16_t CMemBlocks::RemoveHead(uint8_t*& pData)
{
    CMemBlock* block = RemoveAt(0);
    // Cleared before the delete below, whose destructor would otherwise free the returned buffer.
    block->m_bOwner = false;
    pData = block->m_pData;
    uint16_t size = block->m_nSize;
    delete block;
    return size;
}
