#include "server/LineQueue.h"

#include <utility>

void CLineQueue::Open()
{
    std::lock_guard lock(m_mutex);
    m_bOpen = true;
}

void CLineQueue::Close()
{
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
    const bool bFirst = m_batch.lines.empty();
    m_batch.lines.push_back({nControlID, nDoorID, m_batch.bytes.size(), nLength});
    m_batch.bytes.append(pData, nLength);
    return bFirst;
}

void CLineQueue::TakeInto(LineBatch& batch)
{
    std::lock_guard lock(m_mutex);
    std::swap(batch, m_batch);
}
