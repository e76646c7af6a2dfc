#pragma once
// Windows: the service control manager's requests join those of the console. Windows only.

#include "app/StopSignals.h"

// Hands a request to the waiting CStopSignals, from any thread (the service's control handler).
void PostStopRequest(CStopSignals::Request request);

// Called before the CStopSignals is made, in a process that runs as a service: log-off and
// shut-down then do not stop it through the console handler. A service hears of every user's
// log-off there, and of shut-down from the service manager.
void TakeRequestsFromServiceManager();
