#include "app/ConsoleLog.h"

#include "base/LogTail.h"
#include "base/LogTextPool.h"
#include "base/LogTexts.h"
#include "base/TextKit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Appends "[HH:MM:SS] " for the current local time; the conversion runs once per second only.
class TimeStamp {
public:
    void AppendTo(std::string& out)
    {
        const std::time_t now = std::time(nullptr);
        if (now != m_second) {
            m_prefix = LocalClockStamp(now);
            m_second = now;
        }
        out.append(m_prefix);
    }

private:
    std::time_t m_second = -1;
    std::string m_prefix;
};

// Written lines are handed to the stream in pieces of about this size.
constexpr std::size_t kWriteChunk = 64 * 1024;
// How long, and for how many lines at most, the consumer lets a burst gather before writing.
constexpr auto kGatherTime = std::chrono::milliseconds(1);
constexpr std::size_t kGatherLines = 1024;

} // namespace

struct CConsoleLog::Impl {
    Impl(std::ostream& out, CLogTail* pLogTail) : out(out), pTail(pLogTail), consumer([this] { Consume(); }) {}

    ~Impl()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        consumer.join();
    }

    void Push(std::unique_ptr<std::string> text)
    {
        std::size_t waiting = 0;
        {
            std::lock_guard lock(mutex);
            // Once one line is dropped, so is every later one until the consumer takes the queue:
            // the dropped lines then form one run, which their count stands in for. A line alone
            // always fits.
            if (nDropped != 0 || pending.size() >= CConsoleLog::kMaxWaitingLines ||
                (!pending.empty() && nPendingBytes + text->size() > CConsoleLog::kMaxWaitingBytes)) {
                ++nDropped;
                return;  // the text is freed here, on the producer's side
            }
            nPendingBytes += text->size();
            pending.push_back(std::move(text));
            waiting = pending.size();
        }
        // The consumer sleeps on an empty queue or while a burst gathers: only the first line and
        // a full burst need to wake it.
        if (waiting == 1 || waiting == kGatherLines) {
            wake.notify_one();
        }
    }

    void Consume()
    {
        std::vector<std::unique_ptr<std::string>> batch;
        std::string buffer;
        TimeStamp stamp;
        std::uint64_t nBatchDropped = 0;  // lines dropped before the batch was taken
        for (;;) {
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return !pending.empty() || stopping; });
                if (pending.empty()) {
                    return;  // stopping, and everything added before has been written
                }
                // A burst (one line per delivered row) would otherwise cost a wake-up and a write
                // per line; a millisecond's grace lets it gather into one write.
                if (pending.size() < kGatherLines && !stopping) {
                    wake.wait_for(lock, kGatherTime,
                                  [this] { return pending.size() >= kGatherLines || stopping; });
                }
                batch.swap(pending);
                nPendingBytes = 0;
                nBatchDropped = std::exchange(nDropped, 0);
            }
            // Of a long batch only the lines the tail keeps are copied into it.
            const std::size_t nFirstKept = pTail && batch.size() > CLogTail::kLines ? batch.size() - CLogTail::kLines : 0;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const std::size_t nStart = buffer.size();
                stamp.AppendTo(buffer);
                buffer.append(*batch[i]);
                if (pTail && i >= nFirstKept) {
                    pTail->Add(std::string_view(buffer).substr(nStart));
                }
                buffer.push_back('\n');
                if (buffer.size() >= kWriteChunk) {
                    Write(buffer);
                }
            }
            // The dropped lines came after the batch just taken and before anything added from now on.
            if (nBatchDropped != 0) {
                stamp.AppendTo(buffer);
                const std::size_t nStart = buffer.size();
                buffer.append(std::to_string(nBatchDropped)).append(logtext::kLogLinesDropped);
                if (pTail) {
                    pTail->Add(std::string_view(buffer).substr(nStart));
                }
                buffer.push_back('\n');
            }
            Write(buffer);
            out.flush();
            RecycleLogTexts(batch);
        }
    }

    void Write(std::string& buffer)
    {
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffer.clear();
    }

    std::ostream& out;
    CLogTail* pTail;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::unique_ptr<std::string>> pending;
    std::size_t nPendingBytes = 0;  // text in `pending`
    std::uint64_t nDropped = 0;     // lines dropped since the consumer last took `pending`
    bool stopping = false;
    std::thread consumer;  // last: starts once everything above exists
};

CConsoleLog::CConsoleLog(std::ostream& out, CLogTail* pTail) : m_pImpl(std::make_unique<Impl>(out, pTail)) {}

CConsoleLog::~CConsoleLog() = default;

void CConsoleLog::AddLog(std::unique_ptr<std::string> text)
{
    if (text) {
        m_pImpl->Push(std::move(text));
    }
}

// A console cannot take back what it has shown: there is nothing to erase, and later lines simply
// follow the earlier ones.
void CConsoleLog::ClearLog() {}
