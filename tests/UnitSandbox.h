#pragma once
// A systemd service's sandbox, stood in for by bubblewrap on machines where systemd is not process
// 1: the unit file and its drop-ins are read for the settings that shape what the service sees of
// the system, and turned into a bwrap command line that runs the program under them.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testkit {

// The [Service] settings of a unit file and its drop-ins, combined as systemd combines them: a
// list setting grows with each line and an empty assignment clears it; any other setting takes
// its last value.
class ServiceUnit {
public:
    explicit ServiceUnit(const std::vector<std::filesystem::path>& files);
    std::string Value(const std::string& key) const;  // empty when not set
    std::vector<std::string> List(const std::string& key) const;  // blank-separated words of every line
    std::vector<std::string> Assignments(const std::string& key) const;  // every line, in order

private:
    std::map<std::string, std::vector<std::string>> m_values;  // every assignment of a key, in order
};

// The bwrap command (ending in "--", the program to follow) that runs `binary` as the unit's
// service. Every path the unit makes writable or binds (StateDirectory=, ReadWritePaths=,
// ReadOnlyPaths=, BindPaths=, BindReadOnlyPaths=) is taken from `site`, a folder standing in for
// the host's own (site/var/lib/relayvane for /var/lib/relayvane), so that a test never writes the
// host's folders; all the rest is the host's, read-only.
//
// Stood in for: ProtectSystem=strict (required), ProtectHome=, PrivateTmp=, PrivateDevices=,
// ProtectKernelTunables= (bwrap's /proc keeps /proc/sys read-only), ProtectHostname=,
// WorkingDirectory=, User= (an unprivileged id without capabilities), NoNewPrivileges= (bwrap
// always sets it), a clean environment and a session of its own, and SystemCallFilter= with
// SystemCallErrorNumber= (a seccomp filter made from the unit's lines, groups listed by
// systemd-analyze; its program file is written beside `site`). Not stood in for: the other
// settings enforced by seccomp (RestrictAddressFamilies=, MemoryDenyWriteExecute=,
// RestrictNamespaces=, ...), ProtectProc=, ProcSubset= and the capability bounding set.
std::vector<std::string> SandboxCommand(const ServiceUnit& unit, const std::filesystem::path& site,
                                        const std::filesystem::path& binary);

} // namespace testkit
