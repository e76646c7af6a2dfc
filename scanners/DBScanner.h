#pragma once
// Watches the view VEvent of a SQL Server database and hands one event line per new row
// to the line sink (the server).

#include "scanners/DBBase.h"
#include "scanners/ScanWorker.h"

#include <memory>
#include <stop_token>
#include <string>

class ILineSink;
class COdbcConnection;
class COdbcStatement;

class CDBScanner : public CDBBase {
public:
    CDBScanner(ILogChannel* pLogWnd, ILineSink* pServer);
    ~CDBScanner() override;
    int Start() override;
    void Stop() override;
    // Whether a login that a stop walked away from may still be inside its driver. The process
    // must then end without running the libraries' exit handlers under it.
    static bool LoginsLeftBehind() noexcept;

protected:
    void WakeWorker() override { m_thread.Wake(true); }

private:
#if RELAYVANE_WITH_ODBC
    void ScanThread();
    // Opens m_pConnection, made first when there is none; logs the reason and returns false when
    // that fails. A stop of `stop` ends a login in progress: false, with nothing logged.
    bool Connect(const std::stop_token& stop);
    // Worker: waits, then reopens the connection until it is open (true) or a stop was asked.
    bool Reconnect();
    // While it lives, a stop request cancels the statement's execution or fetch in progress.
    CScanWorker::CQuery CancellableByStop(COdbcStatement& statement);
    int QueryMaxId();
    // Sends every row above nCurId, moving nCurId along row by row.
    void DeliverNewRows(int& nCurId);
#endif

    ILogChannel* m_pLogWnd;
    ILineSink* m_pServer;
    std::string m_strDbName;
#if RELAYVANE_WITH_ODBC
    std::unique_ptr<COdbcConnection> m_pConnection;
#endif
    // Last, so that it is destroyed first: its worker has ended before the connection goes.
    CScanWorker m_thread;
};
