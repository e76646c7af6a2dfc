#include "app/HeadlessMain.h"

#include "app/ConsoleLog.h"
#include "app/HeadlessSignals.h"
#include "app/RunController.h"
#include "base/LogChannel.h"
#include "base/LogTail.h"
#include "base/LogTexts.h"
#include "base/RetryPause.h"
#include "health/HealthService.h"

#include <iostream>

// Unlike the desktop, where a failed Run waits for the user, the headless relay has nobody to
// press Run again: a Run that fails (a database not yet reachable at boot) is tried again after
// a growing pause, which a reload or a stop ends. It reports ready only once a Run has started.
// A reload while running applies the changed settings in place; while stopped it runs.
int RunHeadless(const char* pNote)
{
    return RunHeadless(std::cout, pNote);
}

int RunHeadless(std::ostream& out, const char* pNote)
{
    CHeadlessSignals signals;
    CLogTail tail;
    CConsoleLog log(out, &tail);
    CRunController controller(&log);
    controller.RetryFailedPorts();
    PostLog(&log, logtext::kStartUpComplete);
    if (pNote != nullptr) {
        PostLog(&log, "%s", pNote);
    }
    const CHealthService health(&log, controller.Stats(), &tail);
    RelayStats& stats = controller.Stats();
    bool bReloading = false;
    int nFailures = 0;
    for (;;) {
        if (bReloading) {
            controller.Reload(signals.NextRun());
        } else {
            controller.Run(signals.NextRun());
        }
        std::optional<CHeadlessSignals::Request> request;
        if (controller.IsRunning()) {
            nFailures = 0;
            health.Ready();
            request = signals.Take();
        } else {
            // A reload is complete, even when its Run failed: the status says what does not serve.
            if (bReloading) {
                health.Ready();
            }
            request = signals.Take(std::chrono::milliseconds(0));
            if (!request) {
                const std::chrono::seconds pause = RetryPause(++nFailures);
                stats.nRunRetrySeconds = pause.count();
                PostLog(&log, logtext::kRunRetry, static_cast<long long>(pause.count()));
                request = signals.Take(pause);
                stats.nRunRetrySeconds = 0;
            }
        }
        bReloading = false;
        if (!request) {
            continue;
        }
        if (*request != CHeadlessSignals::Request::Reload) {
            break;
        }
        bReloading = true;
        nFailures = 0;
        health.Reloading();
    }
    health.Stopping();
    controller.Stop();
    return 0;
}
