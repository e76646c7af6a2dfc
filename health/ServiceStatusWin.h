#pragma once
// The Windows service's status, as the service control manager sees it. The service host
// attaches the status handle of its control handler; from then on the health reports
// (ServiceManager.h) move the status along: running once a Run serves ("READY=1"), stop pending
// with wait hints while the relay stops ("STOPPING=1"). Start, reloads, stop and failures go to
// the event log as well. Windows only.

#include <windows.h>

#include <string_view>

namespace servicemanager {

// Reports start pending; the checkpoint advances every second until the relay is ready. A first
// Run that is not ready within kStartLimit is reported running all the same (with a warning in the
// event log), so that the manager can stop it.
void AttachService(SERVICE_STATUS_HANDLE handle);

// The last status: stopped. A failure (win32Error != 0) gives its reason to the event log.
void ReportStopped(DWORD win32Error, std::string_view reason);

} // namespace servicemanager
