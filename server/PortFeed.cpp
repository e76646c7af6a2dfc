#include "server/PortFeed.h"

#include <algorithm>

void CPortFeed::Append(const Block& block, const char* pData, std::size_t nLength)
{
    if (nLength == 0) {
        return;
    }
    m_nBytes += nLength;
    // Only a span begun since the last Seal may grow. With m_nSealed at 5, span 5 can be extended
    // but span 4 cannot: a cursor that has finished span 4 already stands at 5 and would miss the
    // added bytes.
    if (!m_spans.empty() && EndSpan() > m_nSealed) {
        Span& last = m_spans.back();
        if (last.block == block && last.pData + last.nSize == pData) {
            last.nSize += nLength;
            return;
        }
    }
    m_spans.push_back({block, pData, nLength});
}

void CPortFeed::Seal() { m_nSealed = EndSpan(); }

FeedCursor CPortFeed::End() const { return {EndSpan(), 0, m_nBytes}; }

std::size_t CPortFeed::Gather(const FeedCursor& cursor, std::span<boost::asio::const_buffer> out) const
{
    std::size_t nFilled = 0;
    std::size_t nOffset = cursor.nOffset;
    for (auto span = m_spans.begin() + static_cast<std::ptrdiff_t>(cursor.nSpan - m_nFirst);
         span != m_spans.end() && nFilled < out.size(); ++span) {
        out[nFilled++] = boost::asio::const_buffer(span->pData + nOffset, span->nSize - nOffset);
        nOffset = 0;
    }
    return nFilled;
}

void CPortFeed::Share(const FeedCursor& cursor, std::size_t nMax, std::vector<boost::asio::const_buffer>& pieces,
                      std::vector<Block>& held) const
{
    std::size_t nOffset = cursor.nOffset;
    for (auto span = m_spans.begin() + static_cast<std::ptrdiff_t>(cursor.nSpan - m_nFirst);
         span != m_spans.end() && nMax > 0; ++span) {
        const std::size_t nTake = std::min(nMax, span->nSize - nOffset);
        pieces.emplace_back(span->pData + nOffset, nTake);
        // Spans of one block follow each other: one reference to it is enough.
        if (held.empty() || held.back() != span->block) {
            held.push_back(span->block);
        }
        nMax -= nTake;
        nOffset = 0;
    }
}

void CPortFeed::Advance(FeedCursor& cursor, std::size_t nBytes) const
{
    cursor.nWritten += nBytes;
    while (nBytes > 0) {
        const std::size_t nLeft = m_spans[cursor.nSpan - m_nFirst].nSize - cursor.nOffset;
        if (nBytes < nLeft) {
            cursor.nOffset += nBytes;
            return;
        }
        // With spans of 10 and 20 bytes, advancing 15 from the start ends at offset 5 of the
        // second; advancing exactly 10 ends at its offset 0, so no cursor rests at the end of a
        // span.
        nBytes -= nLeft;
        ++cursor.nSpan;
        cursor.nOffset = 0;
    }
}

void CPortFeed::ReleaseBefore(std::uint64_t nSpan)
{
    if (nSpan <= m_nFirst) {
        return;
    }
    const auto nCount = std::min<std::uint64_t>(nSpan - m_nFirst, m_spans.size());
    m_spans.erase(m_spans.begin(), m_spans.begin() + static_cast<std::ptrdiff_t>(nCount));
    m_nFirst += nCount;
    m_nSealed = std::max(m_nSealed, m_nFirst);
}
