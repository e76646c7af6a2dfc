#pragma once
// Lines on their way to the broker, oldest first, bounded in bytes. Any thread pushes; the
// publisher thread takes lines to publish and confirms them once the broker has them. A line
// stays until it is confirmed, so a connection that fails loses none: the next one publishes
// again every line not confirmed. When the bound is reached the oldest lines go, counted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct MqttLine {
    std::uint64_t nSeq = 0;  // position in the order of Push, for Confirm
    int nControlID = 0;
    int nDoorID = 0;
    std::string payload;
};

class CMqttQueue {
public:
    static constexpr std::size_t kDefaultMaxBytes = 32u << 20;

    explicit CMqttQueue(std::size_t nMaxBytes = kDefaultMaxBytes) : m_nMaxBytes(nMaxBytes) {}

    // Any thread: copies the line in, dropping the oldest lines while over the bound. True when
    // no line was waiting to be taken before, so the publisher must be woken to take this one.
    bool Push(int nControlID, int nDoorID, const char* pData, std::size_t nLength);

    // Copies up to nMax lines that were not taken since the last Rewind into out (its strings
    // are reused), in order. Returns how many.
    std::size_t Take(std::vector<MqttLine>& out, std::size_t nMax);
    // The broker has the line: it leaves the queue once every line before it has left.
    void Confirm(std::uint64_t nSeq);
    // The connection failed: every line not confirmed is to be taken again.
    void Rewind();

    bool HasUntaken() const;
    // Lines pushed so far, dropped ones included.
    std::uint64_t Pushed() const;
    // Lines pushed whose way is over: confirmed, or dropped. Every line before the Settled()-th
    // pushed one is.
    std::uint64_t Settled() const;
    // Lines not yet confirmed (taken or not).
    std::size_t Size() const;
    // Lines dropped since the last call.
    std::uint64_t TakeDropped();

private:
    struct Entry {
        MqttLine line;
        bool bConfirmed = false;
    };
    static std::size_t CostOf(const Entry& entry);
    void PopConfirmed();

    const std::size_t m_nMaxBytes;
    mutable std::mutex m_mutex;
    std::deque<Entry> m_entries;  // m_entries[i] has the sequence number m_nFrontSeq + i
    std::uint64_t m_nFrontSeq = 0;
    std::uint64_t m_nNextSeq = 0;  // the next line to take
    std::size_t m_nBytes = 0;
    std::size_t m_nConfirmed = 0;  // confirmed lines still behind an unconfirmed one
    std::uint64_t m_nDropped = 0;
};
