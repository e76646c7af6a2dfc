/*
 * Turns a service's settings into a bwrap argument list in which order carries the meaning: bwrap
 * performs its mounts one after another, so a later one covers an earlier one. ServiceUnit keeps
 * the raw assignments, and its accessors resolve them when asked. SandboxCommand collects the
 * binds first, because their targets decide how the host's root is laid out. It then has the
 * seccomp program written, since that decides whether a shell must start bwrap, and adds the
 * mounts, the read-only remounts and the process options. Failures and unsupported values of
 * ProtectSystem= and SystemCallErrorNumber= surface as exceptions.
 */
#include "tests/UnitSandbox.h"

#include <seccomp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testkit {

namespace fs = std::filesystem;

namespace {

// The keys ServiceUnit::List() accepts; a further setting to be read as words has to be entered
// here first, or List() throws.
const std::set<std::string> kListSettings = {"StateDirectory", "ReadWritePaths", "ReadOnlyPaths",
                                             "BindPaths", "BindReadOnlyPaths"};

// Stripping "\r" lets files with CRLF line ends parse alike. For blank text both searches give
// npos, so the result is empty and `last` is not used.
std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    const auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

bool IsYes(const std::string& value)
{
    return value == "yes" || value == "true" || value == "on" || value == "1";
}

// A mount the unit asks for, with its source in the site folder.
struct Bind {
    fs::path source;
    fs::path target;
    bool writable;
};

// A path setting's word: "-" before it means "skip when missing".
void AddBind(std::vector<Bind>& binds, const fs::path& site, std::string word, bool writable)
{
    // Read before the next statement strips the prefix characters, after which the mark would be
    // gone.
    const bool optional = word.starts_with('-');
    word.erase(0, word.find_first_not_of("-+"));
    // BindPaths= words read source[:target[:options]].
    const std::string source = word.substr(0, word.find(':'));
    std::string target = source;
    if (const auto colon = word.find(':'); colon != std::string::npos) {
        // For "/a:/b:ro" the colons are at 2 and 5, so 5 - 2 - 1 = 2 characters, "/b", are taken.
        // For "/a:/b" the second search gives npos, and substr cuts the huge count at the end of
        // the word.
        target = word.substr(colon + 1, word.find(':', colon + 1) - colon - 1);
    }
    // relative_path() drops the leading "/": joining an absolute path would replace `site`
    // altogether and bind the host's own folder. With site /tmp/s, /var/lib/x becomes
    // /tmp/s/var/lib/x.
    const fs::path siteSource = site / fs::path(source).relative_path();
    // A missing source without the "-" stays in the list, so bwrap itself fails on it at start.
    if (optional && !fs::exists(siteSource)) {
        return;
    }
    binds.push_back({siteSource, target, writable});
}

// Binds the host's directory read-only, but builds a directory that leads to a mount target anew in
// bwrap's own root, entry by entry: bwrap cannot create the target inside a read-only bind.
void BindHostReadOnly(const fs::path& dir, const std::vector<fs::path>& targets, std::vector<std::string>& args)
{
    const auto leadsToTarget = [&](const fs::path& target) {
        // Seen from /var, the target /var/lib/x gives "lib/x" and leads on; /etc gives "../etc"
        // and does not. /var itself gives ".": the directory can be bound whole, as the later
        // mount covers it.
        const fs::path relative = target.lexically_relative(dir);
        return !relative.empty() && relative != "." && *relative.begin() != "..";
    };
    if (std::none_of(targets.begin(), targets.end(), leadsToTarget)) {
        args.insert(args.end(), {"--ro-bind", dir.string(), dir.string()});
        return;
    }
    // The root already exists in the sandbox, so only directories below it have to be created.
    if (dir != "/") {
        args.insert(args.end(), {"--dir", dir.string()});
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string path = entry.path().string();
        // Tested before is_directory(), which follows links: a link to a directory would otherwise
        // be bound or walked as a directory of its own instead of staying a link.
        if (entry.is_symlink()) {
            args.insert(args.end(), {"--symlink", fs::read_symlink(entry.path()).string(), path});
        } else if (entry.is_directory()) {
            // The recursion goes deeper only along the way to a target; a sibling directory ends
            // in a single read-only bind.
            BindHostReadOnly(entry.path(), targets, args);
        } else {
            args.insert(args.end(), {"--ro-bind", path, path});
        }
    }
}

} // namespace

// Files are read in the order given, so drop-ins must come after the unit file for their values to
// win in Value() and for their empty assignments to clear earlier ones.
ServiceUnit::ServiceUnit(const std::vector<fs::path>& files)
{
    for (const fs::path& file : files) {
        std::ifstream in(file);
        if (!in) {
            throw std::runtime_error("cannot read " + file.string());
        }
        // Reset for each file: a drop-in needs its own [Service] header before its settings count.
        bool inService = false;
        for (std::string line; std::getline(in, line);) {
            line = Trim(line);
            if (line.empty() || line.starts_with('#') || line.starts_with(';')) {
                continue;
            }
            if (line.starts_with('[')) {
                inService = line == "[Service]";
            } else if (const auto equals = line.find('='); inService && equals != std::string::npos) {
                // Only the first "=" splits, so "A=b=c" gives key "A" and value "b=c". An empty
                // value is stored too, because List() and the system call filter take it as the
                // sign to clear.
                m_values[Trim(line.substr(0, equals))].push_back(Trim(line.substr(equals + 1)));
            }
        }
    }
}

std::string ServiceUnit::Value(const std::string& key) const
{
    const auto it = m_values.find(key);
    // back() has an element to return, as a key enters the map only together with its first value.
    // A last assignment that is empty reads the same as an unset key.
    return it == m_values.end() ? std::string() : it->second.back();
}

std::vector<std::string> ServiceUnit::List(const std::string& key) const
{
    if (!kListSettings.contains(key)) {
        throw std::logic_error(key + " is not a list setting");
    }
    std::vector<std::string> words;
    const auto it = m_values.find(key);
    for (const std::string& value : it == m_values.end() ? std::vector<std::string>() : it->second) {
        // The lines "/a /b", "" and "/c" leave just "/c".
        if (value.empty()) {
            words.clear();
        }
        std::istringstream in(value);
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

// Empty assignments are kept in the result, so the caller has to handle clearing itself, as
// WriteSystemCallFilter() does.
std::vector<std::string> ServiceUnit::Assignments(const std::string& key) const
{
    const auto it = m_values.find(key);
    return it == m_values.end() ? std::vector<std::string>() : it->second;
}

namespace {

// The system calls of a group (@name) as systemd-analyze lists them, groups within it expanded.
void AddGroup(const std::string& group, std::set<std::string>& calls)
{
    const std::string command = "systemd-analyze syscall-filter " + group + " 2>/dev/null";
    // Owning the stream with pclose as deleter ends the command's pipe on every way out,
    // exceptions included.
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
    if (!out) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out.get())) > 0;) {
        text.append(buffer, n);
    }
    std::istringstream lines(text);
    std::getline(lines, text);  // the group's own name
    // Tells whether the listing held any entry. The command's exit status is not looked at and its
    // error text is discarded, so an unknown group shows only as an empty listing.
    bool bAny = false;
    for (std::string line; std::getline(lines, line);) {
        line = Trim(line);
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        bAny = true;
        if (line.starts_with('@')) {
            AddGroup(line, calls);
        } else {
            calls.insert(line);
        }
    }
    if (!bAny) {
        throw std::runtime_error("systemd-analyze knows no system call group " + group);
    }
}

void AddWord(const std::string& word, std::set<std::string>& calls)
{
    if (word.starts_with('@')) {
        AddGroup(word, calls);
    } else {
        calls.insert(word);
    }
}

// The seccomp program of SystemCallFilter= and SystemCallErrorNumber=, as systemd combines the
// lines: the first line decides whether the filter allows (a list) or refuses (a list after ~);
// a later line of the other kind takes its calls out of that list again; an empty line clears.
// An allow list always allows @default. Written to `file`; false when the unit has no filter.
bool WriteSystemCallFilter(const ServiceUnit& unit, const fs::path& file)
{
    bool bFilter = false;  // a line has set the kind
    bool bAllowList = false;
    std::set<std::string> listed;
    for (const std::string& line : unit.Assignments("SystemCallFilter")) {
        if (line.empty()) {
            // The next line with content chooses the kind anew, just as the first one did.
            bFilter = false;
            listed.clear();
            continue;
        }
        const bool bRefuses = line.starts_with('~');
        if (!bFilter) {
            bFilter = true;
            bAllowList = !bRefuses;
            if (bAllowList) {
                // Added before the line's own calls, so a later "~" line can take calls of
                // @default out again.
                AddGroup("@default", listed);
            }
        }
        std::set<std::string> calls;
        std::istringstream words(bRefuses ? line.substr(1) : line);
        for (std::string word; words >> word;) {
            AddWord(word, calls);
        }
        for (const std::string& call : calls) {
            // Equal flags mean the line is of the other kind than the list: "~write" after "read
            // write" has both true and erases write; "write" after "~read write" has both false
            // and erases it too. Unequal flags extend the list.
            if (bRefuses == bAllowList) {
                listed.erase(call);
            } else {
                listed.insert(call);
            }
        }
    }
    // Reached with no filter line, or when an empty line came last. Nothing is opened then, so a
    // program file from an earlier run stays as it was.
    if (!bFilter) {
        return false;
    }
    const std::string errorName = unit.Value("SystemCallErrorNumber");
    const std::map<std::string, int> errors = {{"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}};
    // An error name outside the map stops here, before the filter is built, instead of being
    // replaced by another error.
    if (!errorName.empty() && !errors.contains(errorName)) {
        throw std::runtime_error("the sandbox does not stand in for SystemCallErrorNumber=" + errorName);
    }
    // Without an error number systemd ends the process at the first refused call.
    const std::uint32_t refuse = errorName.empty() ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_ERRNO(errors.at(errorName));
    // The default action covers the calls not listed: refusal for an allow list, permission for a
    // refusing one. The rules added below carry the opposite action.
    std::unique_ptr<void, void (*)(scmp_filter_ctx)> filter(seccomp_init(bAllowList ? refuse : SCMP_ACT_ALLOW),
                                                            seccomp_release);
    if (!filter) {
        throw std::runtime_error("seccomp_init failed");
    }
    for (const std::string& call : listed) {
        const int number = seccomp_syscall_resolve_name(call.c_str());
        // Calls this architecture does not have are left out, as systemd leaves them out.
        if (number != __NR_SCMP_ERROR && number >= 0) {
            seccomp_rule_add(filter.get(), bAllowList ? SCMP_ACT_ALLOW : refuse, number, 0);
        }
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool bWritten = fd >= 0 && seccomp_export_bpf(filter.get(), fd) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    // Checked after the close, so the descriptor is released on failure as well.
    if (!bWritten) {
        throw std::runtime_error("cannot write the seccomp program " + file.string());
    }
    return true;
}

} // namespace

std::vector<std::string> SandboxCommand(const ServiceUnit& unit, const fs::path& site, const fs::path& binary)
{
    if (unit.Value("ProtectSystem") != "strict") {
        throw std::runtime_error("the sandbox stands in for ProtectSystem=strict only");
    }
    std::vector<Bind> binds;
    for (const std::string& name : unit.List("StateDirectory")) {
        // StateDirectory= holds names relative to /var/lib, so the prefix is added on both sides,
        // unlike the path settings below.
        binds.push_back({site / "var/lib" / name, fs::path("/var/lib") / name, true});
    }
    // The settings' order here is the order of the mounts: for the same target, a
    // BindReadOnlyPaths= entry covers a ReadWritePaths= one.
    for (const auto& [setting, writable] : {std::pair{"ReadWritePaths", true}, {"ReadOnlyPaths", false},
                                            {"BindPaths", true}, {"BindReadOnlyPaths", false}}) {
        for (const std::string& word : unit.List(setting)) {
            AddBind(binds, site, word, writable);
        }
    }
    std::vector<fs::path> targets;
    for (const Bind& bind : binds) {
        targets.push_back(bind.target);
    }

    std::vector<std::string> args;
    // bwrap reads the program from a descriptor, which the shell opens right before it runs bwrap:
    // the relay's launcher closes every descriptor it did not make.
    const fs::path siteFolder = site.has_filename() ? site : site.parent_path();
    // A site of "/tmp/t/site/" has no filename; its trailing slash is removed first, so the
    // program lands in /tmp/t and not inside the site.
    if (const fs::path program = siteFolder.parent_path() / "system-call-filter.bpf";
        WriteSystemCallFilter(unit, program)) {
        // The program path becomes $0 and everything from "bwrap" on becomes "$@", so arguments
        // appended later reach bwrap unchanged. exec puts bwrap in the shell's place with
        // descriptor 9 open.
        args = {"sh", "-c", "exec \"$@\" 9<\"$0\"", program.string(), "bwrap", "--seccomp", "9"};
    } else {
        args = {"bwrap"};
    }
    // Comes before the other mounts, which would otherwise be covered by the host's directories.
    BindHostReadOnly("/", targets, args);
    if (IsYes(unit.Value("PrivateDevices"))) {
        args.insert(args.end(), {"--dev", "/dev"});
    } else {
        args.insert(args.end(), {"--dev-bind", "/dev", "/dev"});
    }
    args.insert(args.end(), {"--proc", "/proc"});
    if (IsYes(unit.Value("PrivateTmp"))) {
        args.insert(args.end(), {"--tmpfs", "/tmp", "--tmpfs", "/var/tmp"});
    }
    std::vector<std::string> hidden;
    // Other values, such as read-only, add nothing here, since the host's directories are already
    // bound read-only.
    if (const std::string home = unit.Value("ProtectHome"); IsYes(home) || home == "tmpfs") {
        for (const char* dir : {"/home", "/root", "/run/user"}) {
            if (fs::is_directory(dir)) {
                hidden.push_back(dir);
                args.insert(args.end(), {"--tmpfs", dir});
            }
        }
    }
    // Follows the tmpfs mounts so that a target below /home or /tmp shows on top of the emptied
    // directory.
    for (const Bind& bind : binds) {
        args.insert(args.end(), {bind.writable ? "--bind" : "--ro-bind", bind.source.string(), bind.target.string()});
    }
    // The binary is bound at its host path after the tmpfs mounts, so it can be run even from a
    // hidden home. The root turns read-only only now, as bwrap still had to create mount points in
    // it; the remount leaves the mounts below it as they are, writable binds included.
    args.insert(args.end(), {"--ro-bind", binary.string(), binary.string(), "--remount-ro", "/"});
    // Each hidden directory is a mount of its own, which the root's remount does not reach. /tmp
    // and /var/tmp are not in the list and stay writable.
    for (const std::string& dir : hidden) {
        args.insert(args.end(), {"--remount-ro", dir});
    }
    // The name is not looked up: any user but root gets the same fixed ids, so the account need
    // not exist on the machine.
    if (const std::string user = unit.Value("User"); !user.empty() && user != "root") {
        args.insert(args.end(), {"--unshare-user", "--uid", "64000", "--gid", "64000"});
    }
    if (IsYes(unit.Value("ProtectHostname"))) {
        args.push_back("--unshare-uts");
    }
    // --clearenv has to precede --setenv, since bwrap applies them in order and would otherwise
    // remove PATH again.
    args.insert(args.end(), {"--die-with-parent", "--new-session", "--clearenv", "--setenv", "PATH",
                             "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
    if (const std::string dir = unit.Value("WorkingDirectory"); !dir.empty()) {
        args.insert(args.end(), {"--chdir", dir});
    }
    args.push_back("--");
    return args;
}

} // namespace testkit
