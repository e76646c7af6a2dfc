// Linux: a port's holder is not looked up (systemd's unit and `ss -ltnp` tell an administrator).
#include "app/PortHolder.h"

std::uint32_t ListenerProcess(int) { return 0; }

std::string ServiceOfProcess(std::uint32_t) { return {}; }
