#pragma once
// Hands lines from any thread to the network thread. Lines gather in one batch until the network
// thread takes the whole batch, so a burst of lines costs the network thread one wake-up and its
// clients few writes. A batch keeps its bytes back to back in pooled blocks rather than in one
// text that would grow by copying.

#include "server/BlockPool.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct QueuedLine {
    int nControlID;
    int nDoorID;
    std::size_t nBlock;   // index into LineBatch::blocks
    std::size_t nOffset;  // where the line's bytes start in its block
    std::size_t nLength;
};

struct LineBatch {
    std::vector<std::shared_ptr<std::string>> blocks;
    std::vector<QueuedLine> lines;
};

class CLineQueue {
public:
    // Lines are taken only between Open and Close; at other times they are dropped at once.
    void Open();
    void Close();

    // Copies one line into the batch. Returns true when the line started a new batch, so the
    // caller must arrange for the network thread to take it; false when it joined a batch that
    // is still to be taken, or was dropped because the queue is closed.
    bool Push(int nControlID, int nDoorID, const char* pData, std::size_t nLength);

    // Moves the waiting batch into `batch`, which must be empty (its capacity is reused).
    void TakeInto(LineBatch& batch);

private:
    std::mutex m_mutex;
    bool m_bOpen = false;
    LineBatch m_batch;
    std::shared_ptr<CBlockPool> m_pool = std::make_shared<CBlockPool>();
};
