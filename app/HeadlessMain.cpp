#include "app/HeadlessMain.h"

#include "app/ConsoleLog.h"
#include "app/RunController.h"
#include "app/StopSignals.h"
#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "health/HealthService.h"

#include <iostream>

int RunHeadless(const char* pNote)
{
    return RunHeadless(std::cout, pNote);
}

int RunHeadless(std::ostream& out, const char* pNote)
{
    // Before any thread starts.
    CStopSignals signals;
    CConsoleLog log(out);
    CRunController controller(&log);
    PostLog(&log, logtext::kStartUpComplete);
    if (pNote != nullptr) {
        PostLog(&log, "%s", pNote);
    }
    const CHealthService health(&log, controller.Stats());
    controller.Run();
    health.Ready();
    while (signals.Wait() == CStopSignals::Request::Reload) {
        health.Reloading();
        controller.Stop();
        controller.Run();
        health.Ready();
    }
    health.Stopping();
    controller.Stop();
    return 0;
}
