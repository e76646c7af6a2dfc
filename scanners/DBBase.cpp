#include "scanners/DBBase.h"

#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "scanners/ScanWorker.h"
#include "settings/Profile.h"

#include <algorithm>
#include <limits>

bool CDBBase::ReadScanSettings(ILogChannel* pLogWnd, std::string& strDbName)
{
    m_nScanInterval.store(profile::GetInt("database", "scan_interval", 5), std::memory_order_relaxed);
    strDbName = profile::GetString("database", "dbname", "");
    if (strDbName.empty()) {
        PostLog(pLogWnd, logtext::kDatabaseNotConfigured);
        return false;
    }
    return true;
}

int CDBBase::StartWorker(ILogChannel* pLogWnd, CScanWorker& worker, std::function<void()> body)
{
    if (!worker.Start(std::move(body))) {
        PostLog(pLogWnd, logtext::kScanThreadNotStarted);
        return 0;
    }
    PostLog(pLogWnd, logtext::kDatabaseConnected);
    return 1;
}

void CDBBase::ResumeAfter(int nId, int nLimit)
{
    // The limit's row is looked up as the (limit + 1)-th from the end.
    m_resume = Resume{nId, std::clamp(nLimit, 0, std::numeric_limits<int>::max() - 1)};
}

std::optional<int> CDBBase::Position() const noexcept
{
    const std::int64_t nPosition = m_nPosition.load(std::memory_order_acquire);
    return nPosition == kNoPosition ? std::nullopt : std::optional<int>(static_cast<int>(nPosition));
}

int CDBBase::StartingId(ILogChannel* pLogWnd, int nMaxId, const ResumeQueries& queries)
{
    int nStart = nMaxId;
    if (m_resume) {
        const Resume resume = *m_resume;
        if (resume.nAfter > nMaxId) {
            PostLog(pLogWnd, logtext::kResumeAboveMaxId, resume.nAfter, nMaxId);
        } else if (const std::optional<int> cut = queries.nthFromEnd(resume.nAfter, resume.nLimit + 1)) {
            const long long nSkipped = queries.countRows(resume.nAfter, *cut);
            PostLog(pLogWnd, logtext::kResumeBacklogCut, nSkipped, resume.nAfter, resume.nLimit, *cut);
            nStart = *cut;
        } else {
            PostLog(pLogWnd, logtext::kResumed, resume.nAfter);
            nStart = resume.nAfter;
        }
        m_resume.reset();
    }
    SetPosition(nStart);
    return nStart;
}
