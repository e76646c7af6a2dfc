#include "scanners/ConnectionString.h"

#include "base/TextKit.h"
#include "scanners/SqlServerDriver.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kSpaces = " \t\r\n";

bool StartsWithKey(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view text) { return ::Trim(text, kSpaces); }

// A value enclosed in open ... close, where a doubled close stands for itself; pos is past the
// opening character and ends past the closing one (or at the end when it is missing).
std::string Enclosed(std::string_view text, std::size_t& pos, char close)
{
    std::string value;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c != close) {
            value += c;
        } else if (pos < text.size() && text[pos] == close) {
            value += close;
            ++pos;
        } else {
            break;
        }
    }
    return value;
}

// key=value pairs separated by ";". A value may be quoted with " or ' (the quote doubled inside)
// or braced with {} (a "}" doubled inside), and may then hold ";" and "=".
Attributes Parse(std::string_view text)
{
    Attributes attributes;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find_first_of(";=", pos);
        if (end == std::string_view::npos || text[end] == ';') {
            pos = end == std::string_view::npos ? text.size() : end + 1;  // no value: ignored
            continue;
        }
        std::string key(Trim(text.substr(pos, end - pos)));
        pos = text.find_first_not_of(kSpaces, end + 1);
        std::string value;
        if (pos == std::string_view::npos) {
            pos = text.size();
        } else if (text[pos] == '"' || text[pos] == '\'' || text[pos] == '{') {
            const char close = text[pos] == '{' ? '}' : text[pos];
            value = Enclosed(text, ++pos, close);
            pos = std::min(text.find(';', pos), text.size());  // whatever follows the closing quote
        } else {
            const std::size_t stop = std::min(text.find(';', pos), text.size());
            value = Trim(text.substr(pos, stop - pos));
            pos = stop;
        }
        if (!key.empty()) {
            attributes.emplace_back(std::move(key), std::move(value));
        }
        ++pos;
    }
    return attributes;
}

// The last value given for any of the keys, as the OLE DB form lets later values win.
std::optional<std::string> Find(const Attributes& attributes, std::initializer_list<std::string_view> keys)
{
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
        if (std::ranges::any_of(keys, [&](std::string_view key) { return EqualsNoCase(it->first, key); })) {
            return it->second;
        }
    }
    return std::nullopt;
}

bool IsTrue(std::string_view value)
{
    for (const std::string_view yes : {"true", "yes", "sspi", "mandatory", "strict"}) {
        if (EqualsNoCase(Trim(value), yes)) {
            return true;
        }
    }
    return false;
}

bool IsSqlServerProvider(std::string_view provider)
{
    provider = Trim(provider);
    return StartsWithKey(provider, "SQLOLEDB") || StartsWithKey(provider, "SQLNCLI") ||
           StartsWithKey(provider, "MSOLEDBSQL");
}

// key=value for the ODBC form, braced when the value would otherwise end early or lose spaces.
void Append(std::string& out, std::string_view key, std::string_view value)
{
    out += ';';
    out += key;
    out += '=';
    const bool plain = value.find_first_of(";{}") == std::string_view::npos && Trim(value).size() == value.size();
    if (plain) {
        out += value;
        return;
    }
    out += '{';
    for (const char c : value) {
        out += c;
        if (c == '}') {
            out += '}';
        }
    }
    out += '}';
}

// Data Source: [tcp:]host, host,port or host\instance (a port wins over the instance, as for
// the vendor's clients); "(local)" and "." are this machine.
void AppendServer(std::string& out, std::string_view source, bool bSeparatePort)
{
    source = Trim(source);
    for (const std::string_view protocol : {"tcp:", "np:", "lpc:"}) {
        if (StartsWithKey(source, protocol)) {
            source.remove_prefix(protocol.size());
        }
    }
    const std::size_t comma = source.find(',');
    const std::string_view port = comma == std::string_view::npos ? std::string_view{} : Trim(source.substr(comma + 1));
    std::string_view host = Trim(source.substr(0, comma));
    const std::size_t backslash = host.find('\\');
    const std::string_view instance = backslash == std::string_view::npos ? std::string_view{} : host.substr(backslash + 1);
    host = Trim(host.substr(0, backslash));
    std::string server(host.empty() || host == "." || EqualsNoCase(host, "(local)") ? "localhost" : host);
    if (port.empty() && !instance.empty()) {
        Append(out, "Server", server + "\\" + std::string(instance));
        return;
    }
    if (bSeparatePort) {
        Append(out, "Server", server);
        Append(out, "Port", port.empty() ? "1433" : port);
    } else {
        Append(out, "Server", server + "," + std::string(port.empty() ? "1433" : port));
    }
}

// The passwords that dbname gives, each once however many keys repeat it.
std::set<std::string> Passwords(std::string_view dbname)
{
    std::set<std::string> passwords;
    for (auto& [key, value] : Parse(dbname)) {
        if (!value.empty() && (EqualsNoCase(key, "Password") || EqualsNoCase(key, "PWD"))) {
            passwords.insert(std::move(value));
        }
    }
    return passwords;
}

} // namespace

std::string TranslateConnectionString(std::string_view dbname)
{
    const Attributes ado = Parse(dbname);
    const std::optional<std::string> provider = Find(ado, {"Provider"});
    if (!provider || !IsSqlServerProvider(*provider)) {
        return std::string(dbname);
    }
    const SqlServerDriver driver = InstalledSqlServerDriver();
    std::string odbc = driver.strLead;
    AppendServer(odbc, Find(ado, {"Data Source", "Server", "Address", "Addr", "Network Address"}).value_or(""),
                 driver.bSeparatePort);
    if (const auto database = Find(ado, {"Initial Catalog", "Database"})) {
        Append(odbc, "Database", *database);
    }
    const auto integrated = Find(ado, {"Integrated Security", "Trusted_Connection"});
    if (integrated && IsTrue(*integrated)) {
        Append(odbc, "Trusted_Connection", "Yes");
    } else {
        if (const auto user = Find(ado, {"User ID", "UID"})) {
            Append(odbc, "UID", *user);
        }
        if (const auto password = Find(ado, {"Password", "PWD"})) {
            Append(odbc, "PWD", *password);
        }
    }
    const auto encrypt = Find(ado, {"Use Encryption for Data", "Encrypt"});
    const std::string& encryption = encrypt && IsTrue(*encrypt) ? driver.strEncrypt : driver.strNoEncrypt;
    if (!encryption.empty()) {
        odbc.append(";").append(encryption);
    }
    if (const auto application = Find(ado, {"Application Name"})) {
        Append(odbc, "APP", *application);
    }
    if (const auto workstation = Find(ado, {"Workstation ID"})) {
        Append(odbc, "WSID", *workstation);
    }
    return odbc;
}

std::string HideSecrets(std::string_view text, std::string_view dbname)
{
    // Every occurrence of every password is found in the original text and the masked ranges
    // merged, so that a mask is never searched again (a password such as "*" would otherwise
    // multiply the masks with each key). depth[i] adds the occurrences starting at i and
    // subtracts those ending there.
    std::vector<int> depth(text.size() + 1, 0);
    for (const std::string& password : Passwords(dbname)) {
        for (std::size_t at = text.find(password); at != std::string_view::npos; at = text.find(password, at + 1)) {
            ++depth[at];
            --depth[at + password.size()];
        }
    }
    std::string result;
    result.reserve(text.size());
    int covering = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool masking = covering > 0;
        covering += depth[i];
        if (covering == 0) {
            result += text[i];
        } else if (!masking) {
            result += "***";
        }
    }
    return result;
}
