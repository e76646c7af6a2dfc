#pragma once
// Where the relay goes on after a restart, with [database] resume=1: the scanner's position (the id
// of the last row handed on) kept in the state file beside the settings file, tied to the
// database's kind and a hash of its name, so a position is never applied to another database.
// Run hands the stored position to the scanner before its Start; from then on a thread of its own
// writes the position at most four times a second while it moves, and Stop writes the last one.
// With lines going to a broker too, a position is written only once the broker has acknowledged
// every line up to it, so a crash re-sends what followed the last written position and loses
// nothing. With resume=0 (the default) nothing is read or written.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

class ILogChannel;
class CDBBase;
class CMqttPublisher;

class CResumeState {
public:
    static constexpr int kDefaultLimit = 10000;
    static constexpr std::chrono::milliseconds kWriteInterval{250};

    // file: the state file; by default Relayvane.state beside the settings file.
    explicit CResumeState(ILogChannel* pLogWnd, std::filesystem::path file = DefaultFile());
    ~CResumeState();
    CResumeState(const CResumeState&) = delete;
    CResumeState& operator=(const CResumeState&) = delete;

    static std::filesystem::path DefaultFile();

    // Run, before the scanner's Start, with the database the run's settings name: reads
    // [database] resume and resume_limit; with resume=1 gives the scanner the position stored for
    // this database, if any.
    void Prepare(CDBBase& scanner, int nDbType, const std::string& strDbName);
    // Run, once the scanner has started: writes its position from now on. pPublisher, when lines
    // go to a broker as well, holds each position back until the broker has its lines. Both must
    // stay until Finish.
    void Follow(const CDBBase& scanner, const CMqttPublisher* pPublisher);
    // A reload, just before lines go to its new publisher: until SwitchPublisher no position is
    // taken, since its lines may wait in the new publisher, which the old one's counts do not see.
    void BeginSwitch();
    // A reload's new publisher (or none), once the old one has stopped: what the old one settled
    // is written, and from then on the new one holds the positions back.
    void SwitchPublisher(const CMqttPublisher* pPublisher);
    // Stop, once the scanner and the publisher have stopped: writes the last position.
    void Finish();

private:
    struct Sample {
        std::uint64_t nQueued;  // the publisher's lines queued when the position was read
        int nPosition;
    };
    void WriterThread(std::stop_token stop);
    // The position whose lines are all settled, once it moved; writes it when it differs from the
    // last one written.
    void WriteSettled();
    void Write(int nPosition);

    ILogChannel* m_pLogWnd;
    const std::filesystem::path m_file;
    bool m_bEnabled = false;       // this run resumes
    std::string m_strDatabase;     // the identity of this run's database, as stored
    const CDBBase* m_pScanner = nullptr;
    const CMqttPublisher* m_pPublisher = nullptr;
    // The writer thread's, then Finish's once the thread has ended.
    std::deque<Sample> m_samples;
    std::optional<int> m_nWritten;
    bool m_bSwitching = false;  // between BeginSwitch and SwitchPublisher
    bool m_bFailureLogged = false;  // across runs: an unwritable file is logged once
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::jthread m_writer;
};
