#pragma once
// The lines routed to one port that some client of the port has still to write. Each line is
// held once, as a span of the block of bytes it arrived in, and every client reads the same bytes
// through a cursor of its own; nothing is copied per client.

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

// How far one client has written a feed.
struct FeedCursor {
    std::uint64_t nSpan = 0;     // sequence number of the next span to write
    std::size_t nOffset = 0;     // bytes of that span already written
    std::uint64_t nWritten = 0;  // position in the port's byte stream
};

class CPortFeed {
public:
    using Block = std::shared_ptr<const std::string>;

    // Appends one line: nLength bytes at pData, inside *block. Lines appended since the last Seal
    // that lie back to back in the same block share one span.
    void Append(const Block& block, const char* pData, std::size_t nLength);
    // Ends a round of appends: later appends never grow a span that a client may be writing.
    void Seal();

    // A cursor that has written everything appended so far.
    FeedCursor End() const;
    std::uint64_t Pending(const FeedCursor& cursor) const { return m_nBytes - cursor.nWritten; }
    // Fills `out` with what the cursor has still to write, oldest first; returns how many it filled.
    std::size_t Gather(const FeedCursor& cursor, std::span<boost::asio::const_buffer> out) const;
    void Advance(FeedCursor& cursor, std::size_t nBytes) const;
    // Fills `pieces` with at most nMax of the bytes the cursor has still to write, oldest first,
    // and `held` with the blocks they lie in: another thread may read them while the feed releases
    // its spans. Appends to both.
    void Share(const FeedCursor& cursor, std::size_t nMax, std::vector<boost::asio::const_buffer>& pieces,
               std::vector<Block>& held) const;

    // Releases the spans before nSpan (no client needs them any more).
    void ReleaseBefore(std::uint64_t nSpan);
    void ReleaseAll() { ReleaseBefore(EndSpan()); }

private:
    struct Span {
        Block block;
        const char* pData;
        std::size_t nSize;
    };

    std::uint64_t EndSpan() const { return m_nFirst + m_spans.size(); }

    std::deque<Span> m_spans;
    std::uint64_t m_nFirst = 0;   // sequence number of m_spans.front()
    std::uint64_t m_nSealed = 0;  // spans before this one may be in a client's hands
    std::uint64_t m_nBytes = 0;   // bytes ever appended
};
