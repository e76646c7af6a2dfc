/*
 * Collects lines under one mutex and hands them over by swapping whole batches, so the taker holds
 * the lock only briefly.
 */
#include "server/LineQueue.h"

#include <utility>

void CLineQueue::Open()
{
    std::lock_guard lock(m_mutex);
    m_bOpen = true;
}

void CLineQueue::Close()
{
    // Declared before the lock, so the dropped blocks are released after the mutex is unlocked.
    LineBatch dropped;
    std::lock_guard lock(m_mutex);
    m_bOpen = false;
    std::swap(dropped, m_batch);
}

bool CLineQueue::Push(int nControlID, int nDoorID, const char* pData, std::size_t nLength)
{
    std::lock_guard lock(m_mutex);
    if (!m_bOpen) {
        return false;
    }
    auto& blocks = m_batch.blocks;
    // A line never spans two blocks, and appending never outgrows a block's capacity.
    if (blocks.empty() || blocks.back()->capacity() - blocks.back()->size() < nLength) {
        blocks.push_back(m_pool->Get(nLength));
    }
    std::string& block = *blocks.back();
    const bool bFirst = m_batch.lines.empty();
    m_batch.lines.push_back({nControlID, nDoorID, blocks.size() - 1, block.size(), nLength});
    block.append(pData, nLength);
    return bFirst;
}

void CLineQueue::TakeInto(LineBatch& batch)
{
    std::lock_guard lock(m_mutex);
    std::swap(batch, m_batch);
}
