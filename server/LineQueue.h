#pragma once
// Hands lines from any thread to the network thread. Lines gather in one batch (their bytes back
// to back in one text) until the network thread takes the whole batch, so a burst of lines costs
// the network thread one wake-up and its clients few writes.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct QueuedLine {
    int nControlID;
    int nDoorID;
    std::size_t nOffset;  // where the line's bytes start in the batch's text
    std::size_t nLength;
};

struct LineBatch {
    std::string bytes;
    std::vector<QueuedLine> lines;
};

class CLineQueue {
public:
    // Lines are taken only between Open and Close; at other times they are dropped at once.
    void Open();
    void Close();

    // Copies one line into the batch. Returns true when the line started a new batch, so the
    // caller must arrange for the network thread to take it.
    bool Push(int nControlID, int nDoorID, const char* pData, std::size_t nLength);

    // Moves the waiting batch into `batch` (which should be empty; its capacity is reused).
    void TakeInto(LineBatch& batch);

private:
    std::mutex m_mutex;
    bool m_bOpen = false;
    LineBatch m_batch;
};
