#include "app/ResumeState.h"

#include "base/DecimalText.h"
#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "scanners/DBBase.h"
#include "server/mqtt/MqttPublisher.h"
#include "settings/FileReplace.h"
#include "settings/Profile.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDatabaseKey = "database=";
constexpr std::string_view kPositionKey = "position=";
// Positions whose lines the broker has not yet acknowledged, at most; past that the oldest go,
// which only holds the written position further back.
constexpr std::size_t kMaxSamples = 4096;

// The database as the state file names it: its kind, and a hash of its name rather than the name,
// since a connection string may carry a password.
std::string DatabaseIdentity(int nDbType, std::string_view name)
{
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s:%016llx", nDbType == 0 ? "sqlserver" : "sqlite",
                  static_cast<unsigned long long>(hash));
    return text;
}

struct StoredPosition {
    std::string database;
    std::optional<int> position;
};

// The file's two keys; nullopt when it does not exist.
std::optional<StoredPosition> ReadStored(const fs::path& file, std::error_code& error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (!fs::exists(file, error) && !error) {
            return std::nullopt;
        }
        const int reason = errno;
        error = std::error_code(reason != 0 ? reason : EACCES, std::generic_category());
        return StoredPosition{};
    }
    StoredPosition stored;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string_view text(line);
        if (text.starts_with(kDatabaseKey)) {
            stored.database = text.substr(kDatabaseKey.size());
        } else if (text.starts_with(kPositionKey) && text.size() > kPositionKey.size()) {
            stored.position = DecimalToInt(text.substr(kPositionKey.size()));
        }
    }
    if (stored.database.empty() || !stored.position) {
        error = std::make_error_code(std::errc::invalid_argument);
    }
    return stored;
}

} // namespace

CResumeState::CResumeState(ILogChannel* pLogWnd, fs::path file) : m_pLogWnd(pLogWnd), m_file(std::move(file)) {}

CResumeState::~CResumeState() { Finish(); }

fs::path CResumeState::DefaultFile()
{
    return fs::path(profile::kSettingsPath).parent_path() / "Relayvane.state";
}

void CResumeState::Prepare(CDBBase& scanner, int nDbType, const std::string& strDbName)
{
    m_bEnabled = profile::GetInt("database", "resume", 0) != 0;
    m_nWritten.reset();
    m_samples.clear();
    if (!m_bEnabled) {
        return;
    }
    m_strDatabase = DatabaseIdentity(nDbType, strDbName);
    std::error_code error;
    const std::optional<StoredPosition> stored = ReadStored(m_file, error);
    if (!stored) {
        return;  // the first run that resumes: it starts where the probe finds the database
    }
    if (error) {
        PostLog(m_pLogWnd, logtext::kResumeStateUnreadable, m_file.string().c_str(),
                error == std::errc::invalid_argument ? "not a state file" : error.message().c_str());
        return;
    }
    if (stored->database != m_strDatabase) {
        PostLog(m_pLogWnd, logtext::kResumeOtherDatabase, stored->database.c_str());
        return;
    }
    m_nWritten = stored->position;
    scanner.ResumeAfter(*stored->position, profile::GetInt("database", "resume_limit", kDefaultLimit));
}

void CResumeState::Follow(const CDBBase& scanner, const CMqttPublisher* pPublisher)
{
    if (!m_bEnabled) {
        return;
    }
    m_pScanner = &scanner;
    m_pPublisher = pPublisher;
    m_bSwitching = false;
    m_writer = std::jthread([this](std::stop_token stop) { WriterThread(std::move(stop)); });
}

void CResumeState::BeginSwitch()
{
    if (m_pScanner == nullptr) {
        return;
    }
    std::lock_guard lock(m_mutex);
    WriteSettled();  // a last position whose lines all went to the old publisher
    m_bSwitching = true;
}

void CResumeState::SwitchPublisher(const CMqttPublisher* pPublisher)
{
    if (m_pScanner == nullptr) {
        return;
    }
    std::lock_guard lock(m_mutex);
    WriteSettled();
    // The old publisher's counts say nothing of the new one's.
    m_samples.clear();
    m_pPublisher = pPublisher;
    m_bSwitching = false;
}

void CResumeState::Finish()
{
    if (m_pScanner == nullptr) {
        return;
    }
    if (m_writer.joinable()) {
        m_writer.request_stop();
        m_writer.join();
    }
    WriteSettled();
    m_pScanner = nullptr;
    m_pPublisher = nullptr;
}

void CResumeState::WriterThread(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    while (!m_wake.wait_for(lock, stop, kWriteInterval, [] { return false; })) {
        if (stop.stop_requested()) {
            return;
        }
        WriteSettled();
    }
}

void CResumeState::WriteSettled()
{
    // While a reload swaps the publishers only positions taken before are settled.
    const std::optional<int> taken = m_bSwitching ? std::nullopt : m_pScanner->Position();
    int nSettled = taken.value_or(0);
    bool bSettled = taken.has_value();
    if (m_pPublisher != nullptr) {
        if (bSettled) {
            // Read after the position: every line up to it is counted in it.
            const std::uint64_t nQueued = m_pPublisher->Queued();
            if (m_samples.empty() || m_samples.back().nPosition != nSettled) {
                m_samples.push_back({nQueued, nSettled});
                if (m_samples.size() > kMaxSamples) {
                    m_samples.pop_front();
                }
            }
        }
        const std::uint64_t nAcknowledged = m_pPublisher->Settled();
        bSettled = false;
        while (!m_samples.empty() && m_samples.front().nQueued <= nAcknowledged) {
            nSettled = m_samples.front().nPosition;
            bSettled = true;
            m_samples.pop_front();
        }
    }
    if (bSettled && m_nWritten != nSettled) {
        Write(nSettled);
    }
}

void CResumeState::Write(int nPosition)
{
    std::ostringstream text;
    text << "# Where Relayvane goes on after a restart ([database] resume=1); written by the relay.\n"
         << kDatabaseKey << m_strDatabase << '\n'
         << kPositionKey << nPosition << '\n';
    std::error_code error;
    if (filereplace::Replace(m_file, text.str(), filereplace::InPlace::Never, error)) {
        m_nWritten = nPosition;
        m_bFailureLogged = false;
        return;
    }
    if (!m_bFailureLogged) {
        m_bFailureLogged = true;
        PostLog(m_pLogWnd, logtext::kResumeStateNotWritten, m_file.string().c_str(), error.message().c_str());
    }
}
