#include "app/HeadlessMain.h"

#include "app/ConsoleLog.h"
#include "app/RunController.h"
#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "health/HealthService.h"

#include <pthread.h>

#include <csignal>
#include <iostream>

int RunHeadless()
{
    // Blocked before any thread starts, so every thread inherits the mask and the signals are
    // taken only by sigwait below: no work ever runs in a signal handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader of standard output that goes away must not end the relay.
    std::signal(SIGPIPE, SIG_IGN);

    CConsoleLog log(std::cout);
    CRunController controller(&log);
    PostLog(&log, logtext::kStartUpComplete);
    const CHealthService health(&log, controller.Stats());
    controller.Run();
    health.Ready();
    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGHUP) {
        health.Reloading();
        controller.Stop();
        controller.Run();
        health.Ready();
    }
    health.Stopping();
    controller.Stop();
    return 0;
}
