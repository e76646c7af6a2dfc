#include "server/mqtt/MqttPublisher.h"

#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "server/mqtt/BurstGate.h"
#include "server/mqtt/ConnectAttempt.h"
#include "server/mqtt/MqttConnection.h"
#include "server/mqtt/MqttQueue.h"
#include "base/MqttStats.h"
#include "server/mqtt/MqttTopic.h"
#include "server/mqtt/SocketWait.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// QoS 1 messages the broker has not acknowledged yet, at most.
constexpr std::size_t kMaxInFlight = 256;
// Lines handed to the library per pass, so acknowledgements are read between batches.
constexpr std::size_t kBatch = 64;
constexpr auto kFirstPause = 1s;
constexpr auto kLongestPause = 30s;
// A broker that takes the connection but never answers it is given up after this long.
constexpr auto kConnectTimeout = 10s;
constexpr auto kStopGrace = 1s;
constexpr auto kDropLogInterval = 1s;
constexpr auto kIdleWait = 1s;
// Acknowledgements are let gather this long before they are read: the broker sends one per
// message, and reading each as it comes would cost the publisher a wake-up per line.
constexpr auto kAckGather = 10ms;

// The messages of one publishing pass leave together when it ends.
class HeldWrites {
public:
    explicit HeldWrites(CMqttConnection& connection) : m_connection(connection) { m_connection.HoldWrites(true); }
    ~HeldWrites() { m_connection.HoldWrites(false); }
    HeldWrites(const HeldWrites&) = delete;
    HeldWrites& operator=(const HeldWrites&) = delete;

private:
    CMqttConnection& m_connection;
};

} // namespace

struct CMqttPublisher::Impl {
    Impl(ILogChannel* pLog, MqttSettings mqtt) : pLogWnd(pLog), settings(std::move(mqtt)), topic(settings.strTopic) {}

    void Run();
    void Connect();
    void CheckConnection(Clock::time_point now);
    void PublishWaiting();
    void ConfirmPublished();
    void LogDrops(Clock::time_point now, bool bFinal);
    void Finish();

    ILogChannel* pLogWnd;
    const MqttSettings settings;
    const CTopicPattern topic;
    BrokerAddress address;
    std::string strAddress;
    CMqttQueue queue;
    CMqttStats* pStats = nullptr;  // set before the thread starts
    std::optional<CWakeup> wakeup;
    std::atomic<bool> bOpen{false};  // Send takes lines
    std::atomic<bool> bStopping{false};
    Clock::time_point stopDeadline;  // written before bStopping is set
    std::thread thread;

    // The thread's own.
    std::optional<CConnectAttempt> attempt;  // under way while the library connects (and resolves)
    std::unique_ptr<CMqttConnection> connection;
    CBurstGate gate;
    bool bAnnounced = false;  // "connected" was logged for this connection
    Clock::time_point attemptStarted;
    Clock::time_point nextAttempt;
    Clock::duration pause = kFirstPause;
    std::unordered_map<int, std::uint64_t> inFlight;  // message id -> line
    std::vector<MqttLine> batch;
    std::string topicText;
    std::uint64_t nDropsToLog = 0;
    Clock::time_point lastDropLog;
};

CMqttPublisher::CMqttPublisher(ILogChannel* pLogWnd, MqttSettings settings)
    : m_pImpl(std::make_unique<Impl>(pLogWnd, std::move(settings)))
{
}

CMqttPublisher::~CMqttPublisher() { Stop(); }

void CMqttPublisher::SetStats(CMqttStats* pStats)
{
    m_pImpl->pStats = pStats;
}

int CMqttPublisher::Start()
{
    Impl& impl = *m_pImpl;
    if (const std::optional<std::string> fault = MqttSettingsFault(impl.settings)) {
        PostLog(impl.pLogWnd, logtext::kMqttNotStarted, fault->c_str());
        return 0;
    }
    impl.address = *ParseBrokerUrl(impl.settings.strUrl);
    impl.strAddress = impl.address.Text();
    try {
        impl.wakeup.emplace();
        if (impl.pStats) {
            impl.pStats->Started(impl.strAddress);
        }
        impl.bOpen = true;
        impl.thread = std::thread([&impl] { impl.Run(); });
    } catch (const std::exception& error) {
        impl.bOpen = false;
        if (impl.pStats) {
            impl.pStats->Stopped();
        }
        PostLog(impl.pLogWnd, logtext::kMqttNotStarted, error.what());
        return 0;
    }
    return 1;
}

int CMqttPublisher::Stop()
{
    Impl& impl = *m_pImpl;
    impl.bOpen = false;
    if (impl.thread.joinable()) {
        impl.stopDeadline = Clock::now() + kStopGrace;
        impl.bStopping = true;
        impl.wakeup->Signal();
        impl.thread.join();
        if (impl.pStats) {
            impl.pStats->Stopped();
        }
    }
    return 1;
}

void CMqttPublisher::Send(int nControlID, int nDoorID, const char* pData, std::size_t nLength)
{
    Impl& impl = *m_pImpl;
    if (impl.bOpen.load(std::memory_order_acquire) && impl.queue.Push(nControlID, nDoorID, pData, nLength)) {
        impl.wakeup->Signal();
    }
}

void CMqttPublisher::Impl::Run()
{
    // Once per process: every Run and reload starts a publisher, and the cause does not change.
    static std::atomic<bool> bPriorityRefusalLogged{false};
    if (const int error = LowerThreadPriority(); error != 0 && !bPriorityRefusalLogged.exchange(true)) {
        PostLog(pLogWnd, logtext::kMqttPriorityNotLowered, std::generic_category().message(error).c_str());
    }
    nextAttempt = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (attempt) {
            if ((connection = attempt->Take())) {
                attempt.reset();
                attemptStarted = now;  // the broker's answer is timed from here, not the lookup
            }
        }
        if (connection) {
            CheckConnection(now);
        }
        const bool bStopAsked = bStopping.load();
        // Stopping waits only while a connection (made, being made or due) can still take what
        // waits, and not past the deadline.
        const std::size_t nQueued = queue.Size();
        if (pStats) {
            pStats->nQueued.store(nQueued, std::memory_order_relaxed);
        }
        const bool bAllSent = nQueued == 0 && !(connection && connection->WantWrite());
        const bool bPausing = !connection && !attempt && now < nextAttempt;
        if (bStopAsked && (bPausing || bAllSent || now >= stopDeadline)) {
            break;
        }
        if (!connection && !attempt && now >= nextAttempt) {
            Connect();
            continue;
        }
        Clock::time_point until = now + kIdleWait;
        if (connection && connection->IsConnected()) {
            // What waits when Stop is asked goes at once: Stop waits for it.
            if (gate.MayPublish(now, queue.Pushed(), queue.HasUntaken()) || bStopAsked) {
                PublishWaiting();
            }
            until = std::min(until, gate.NextCheck());
        }
        LogDrops(now, false);

        if (!connection && !attempt) {
            until = std::min(until, nextAttempt);
        }
        if (bStopAsked) {
            until = std::min(until, stopDeadline);
        }
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        const CWakeup::Ready ready = wakeup->Wait(connection ? connection->Socket() : -1,
                                                  connection && connection->WantWrite(), timeout);
        if (ready.bReadable && !inFlight.empty() && !bStopAsked) {
            wakeup->Wait(-1, false, std::chrono::duration_cast<std::chrono::milliseconds>(kAckGather));
        }
        if (connection) {
            connection->Service(ready.bReadable, ready.bWritable);
            ConfirmPublished();
        }
    }
    Finish();
}

// The attempt's end wakes this thread; a stop while it is under way waits for it no longer than
// for a connection (the stop's grace), then abandons it.
void CMqttPublisher::Impl::Connect()
{
    bAnnounced = false;
    attempt.emplace(settings, address, static_cast<int>(kMaxInFlight), [this] { wakeup->Signal(); });
}

void CMqttPublisher::Impl::CheckConnection(Clock::time_point now)
{
    if (!connection->IsConnected() && !connection->IsClosed() && now - attemptStarted > kConnectTimeout) {
        connection->Close("no answer from the broker");
    }
    if (connection->IsConnected() && !bAnnounced) {
        bAnnounced = true;
        if (pStats) {
            pStats->bConnected = true;
        }
        pause = kFirstPause;
        PostLog(pLogWnd, logtext::kMqttConnected, strAddress.c_str());
    }
    if (!connection->IsClosed()) {
        return;
    }
    const auto nPauseSeconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
    const std::string detail = strAddress + " (" + connection->ClosedReason() + "), next try in " +
                               std::to_string(nPauseSeconds) + " s";
    if (pStats) {
        pStats->bConnected = false;
    }
    PostLog(pLogWnd, logtext::kMqttConnectionLost, detail.c_str());
    connection.reset();
    // Whatever the broker did not acknowledge goes again, in order, on the next connection.
    inFlight.clear();
    queue.Rewind();
    nextAttempt = now + pause;
    pause = std::min<Clock::duration>(pause * 2, kLongestPause);
}

void CMqttPublisher::Impl::PublishWaiting()
{
    const int nQos = settings.nQos;
    const HeldWrites held(*connection);
    // A lagging broker frees the window one acknowledgement at a time; refilling each place as it
    // frees would cost a pass of system calls per line, so lines go out once a batch fits.
    while (connection->IsConnected() && (inFlight.empty() || kMaxInFlight - inFlight.size() >= kBatch)) {
        // The library holds at most one batch that the socket has not taken: the rest waits in
        // the bounded queue.
        if (connection->WantWrite()) {
            connection->Service(false, true);
            if (!connection->IsConnected() || connection->WantWrite()) {
                return;
            }
        }
        const std::size_t nTaken = queue.Take(batch, std::min(kBatch, kMaxInFlight - inFlight.size()));
        for (std::size_t i = 0; i < nTaken; ++i) {
            const MqttLine& line = batch[i];
            topic.Format(line.nControlID, line.nDoorID, topicText);
            int nMid = 0;
            const int nResult = connection->Publish(topicText, line.payload, nQos, nMid);
            if (connection->IsClosed()) {
                return;  // the lines taken go again on the next connection
            }
            if (nResult != MOSQ_ERR_SUCCESS) {
                PostLog(pLogWnd, logtext::kMqttCannotPublish, line.nControlID, line.nDoorID,
                        MosquittoError(nResult).c_str());
                queue.Confirm(line.nSeq);
            } else if (nQos == 0) {
                queue.Confirm(line.nSeq);
            } else {
                inFlight.emplace(nMid, line.nSeq);
            }
        }
        if (nTaken == 0) {
            return;
        }
    }
}

void CMqttPublisher::Impl::ConfirmPublished()
{
    if (!connection) {
        return;
    }
    for (const int nMid : connection->Published()) {
        const auto found = inFlight.find(nMid);
        if (found != inFlight.end()) {
            queue.Confirm(found->second);
            inFlight.erase(found);
        }
    }
    connection->Published().clear();
}

void CMqttPublisher::Impl::LogDrops(Clock::time_point now, bool bFinal)
{
    const std::uint64_t nDropped = queue.TakeDropped();
    nDropsToLog += nDropped;
    if (pStats && nDropped != 0) {
        pStats->nDropped.fetch_add(nDropped, std::memory_order_relaxed);
    }
    if (nDropsToLog == 0 || (!bFinal && now - lastDropLog < kDropLogInterval)) {
        return;
    }
    PostLog(pLogWnd, logtext::kMqttQueueFull, static_cast<unsigned long long>(nDropsToLog));
    nDropsToLog = 0;
    lastDropLog = now;
}

void CMqttPublisher::Impl::Finish()
{
    attempt.reset();
    if (connection) {
        connection->Disconnect();
        connection.reset();
    }
    LogDrops(Clock::now(), true);
    if (const std::size_t nLeft = queue.Size(); nLeft != 0) {
        PostLog(pLogWnd, logtext::kMqttStoppedWithLines, nLeft, strAddress.c_str());
    }
}
