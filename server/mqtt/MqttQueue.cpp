/*
 * Keeps lines in sequence order until the broker has them, within a byte limit. Entries are
 * contiguous, so a line's index is its number minus m_nFrontSeq, and m_nNextSeq marks the next one
 * to hand out. Take only advances that cursor; entries leave through Confirm or, when space runs
 * out, through Push. Rewind moves the cursor back so unconfirmed lines go out again. One mutex
 * guards it all.
 */
#include "server/mqtt/MqttQueue.h"

#include <algorithm>
#include <utility>

std::size_t CMqttQueue::CostOf(const Entry& entry)
{
    return sizeof(Entry) + entry.line.payload.size();
}

bool CMqttQueue::Push(int nControlID, int nDoorID, const char* pData, std::size_t nLength)
{
    std::lock_guard lock(m_mutex);
    // True when nothing was left to take, so a caller need wake the reader only for the first
    // waiting line.
    const bool bWasIdle = m_nNextSeq == m_nFrontSeq + m_entries.size();
    Entry& entry = m_entries.emplace_back();
    entry.line.nSeq = m_nFrontSeq + m_entries.size() - 1;
    entry.line.nControlID = nControlID;
    entry.line.nDoorID = nDoorID;
    entry.line.payload.assign(pData, nLength);
    m_nBytes += CostOf(entry);
    // The front is never confirmed (confirmed lines leave from the front at once), so every
    // line dropped here is one the broker never acknowledged.
    while (m_nBytes > m_nMaxBytes && !m_entries.empty()) {
        m_nBytes -= CostOf(m_entries.front());
        m_entries.pop_front();
        ++m_nFrontSeq;
        ++m_nDropped;
        PopConfirmed();
    }
    // Drops may have overtaken the cursor; left behind the front, its index in Take would wrap
    // around.
    m_nNextSeq = std::max(m_nNextSeq, m_nFrontSeq);
    return bWasIdle;
}

std::size_t CMqttQueue::Take(std::vector<MqttLine>& out, std::size_t nMax)
{
    std::lock_guard lock(m_mutex);
    std::size_t nTaken = 0;
    const std::uint64_t nEnd = m_nFrontSeq + m_entries.size();
    for (; nTaken < nMax && m_nNextSeq < nEnd; ++m_nNextSeq) {
        const Entry& entry = m_entries[m_nNextSeq - m_nFrontSeq];
        // After a Rewind, lines confirmed out of order remain: with 5 open and 6 confirmed, 5 and
        // 7 are taken.
        if (entry.bConfirmed) {
            continue;
        }
        if (out.size() <= nTaken) {
            out.emplace_back();
        }
        MqttLine& line = out[nTaken++];
        line.nSeq = entry.line.nSeq;
        line.nControlID = entry.line.nControlID;
        line.nDoorID = entry.line.nDoorID;
        line.payload.assign(entry.line.payload);
    }
    // `out` is never shrunk, so entries past this count are stale.
    return nTaken;
}

void CMqttQueue::Confirm(std::uint64_t nSeq)
{
    std::lock_guard lock(m_mutex);
    // A line dropped while the broker had it is confirmed no more.
    if (nSeq < m_nFrontSeq || nSeq >= m_nFrontSeq + m_entries.size()) {
        return;
    }
    Entry& entry = m_entries[nSeq - m_nFrontSeq];
    if (!entry.bConfirmed) {
        entry.bConfirmed = true;
        ++m_nConfirmed;
        PopConfirmed();
    }
}

// The caller holds m_mutex.
void CMqttQueue::PopConfirmed()
{
    while (!m_entries.empty() && m_entries.front().bConfirmed) {
        m_nBytes -= CostOf(m_entries.front());
        m_entries.pop_front();
        ++m_nFrontSeq;
        --m_nConfirmed;
    }
}

void CMqttQueue::Rewind()
{
    std::lock_guard lock(m_mutex);
    m_nNextSeq = m_nFrontSeq;
}

bool CMqttQueue::HasUntaken() const
{
    std::lock_guard lock(m_mutex);
    return m_nNextSeq < m_nFrontSeq + m_entries.size();
}

std::uint64_t CMqttQueue::Settled() const
{
    const std::lock_guard lock(m_mutex);
    return m_nFrontSeq;
}

std::uint64_t CMqttQueue::Pushed() const
{
    std::lock_guard lock(m_mutex);
    // Removal moves one from size to front, so only Push changes this sum.
    return m_nFrontSeq + m_entries.size();
}

std::size_t CMqttQueue::Size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size() - m_nConfirmed;
}

std::uint64_t CMqttQueue::TakeDropped()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_nDropped, 0);
}
