// The dbname setting turned into an ODBC connection string, from arbitrary text:
// - a string that names no SQL Server provider passes unchanged;
// - a translated string is well formed for the driver manager: known keys only, each once, the
//   driver first, braced values closed, so no value given in dbname can add or replace a key;
// - a log line that quotes the translated string with secrets hidden holds no password, and is
//   at most three times as long (one mask of three characters for at least one hidden one).

#include "scanners/ConnectionString.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void Fail(const char* what, std::string_view input, std::string_view output)
{
    std::fprintf(stderr, "connection string property violated: %s\ninput:  %.*s\noutput: %.*s\n", what,
                 static_cast<int>(input.size()), input.data(), static_cast<int>(output.size()), output.data());
    std::abort();
}

// The driver manager's reading: key=value pairs split by ';', a value in braces may hold
// anything, "}}" standing for "}". Empty result when the text is malformed.
std::vector<std::pair<std::string, std::string>> ParseOdbc(std::string_view text, bool& wellFormed)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    wellFormed = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t equals = text.find('=', pos);
        if (equals == std::string_view::npos) {
            wellFormed = false;
            return {};
        }
        std::string key(text.substr(pos, equals - pos));
        std::string value;
        pos = equals + 1;
        if (pos < text.size() && text[pos] == '{') {
            ++pos;
            for (;;) {
                if (pos >= text.size()) {
                    wellFormed = false;
                    return {};
                }
                if (text[pos] == '}') {
                    if (pos + 1 < text.size() && text[pos + 1] == '}') {
                        value += '}';
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                value += text[pos++];
            }
            if (pos < text.size() && text[pos] != ';') {
                wellFormed = false;
                return {};
            }
        } else {
            const std::size_t end = std::min(text.find(';', pos), text.size());
            value = std::string(text.substr(pos, end - pos));
            if (value.find_first_of("{}") != std::string::npos) {
                wellFormed = false;
                return {};
            }
            pos = end;
        }
        pairs.emplace_back(std::move(key), std::move(value));
        if (pos < text.size()) {
            ++pos;  // the ';'
        }
    }
    return pairs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view dbname(reinterpret_cast<const char*>(data), size);
    const std::string odbc = TranslateConnectionString(dbname);
    if (odbc == dbname) {
        return 0;
    }
    bool wellFormed = false;
    const auto pairs = ParseOdbc(odbc, wellFormed);
    if (!wellFormed || pairs.empty()) {
        Fail("the translated string is malformed", dbname, odbc);
    }
    if (pairs.front() != std::pair<std::string, std::string>{"Driver", "FreeTDS"}) {
        Fail("the driver is not the first key", dbname, odbc);
    }
    static const std::set<std::string> known = {"Driver",      "TDS_Version", "Server",     "Port",
                                                "Database",    "Trusted_Connection", "UID", "PWD",
                                                "Encryption",  "APP",         "WSID"};
    std::set<std::string> seen;
    for (const auto& pair : pairs) {
        if (!known.contains(pair.first) || !seen.insert(pair.first).second) {
            Fail("an unknown or repeated key", dbname, odbc);
        }
    }
    const std::string hidden = HideSecrets(odbc, dbname);
    if (hidden.size() > 3 * odbc.size()) {
        Fail("hiding the passwords lengthens the text beyond its masks", dbname, hidden);
    }
    for (const auto& [key, value] : pairs) {
        if (key == "PWD" && !value.empty() && value.find('*') == std::string::npos &&
            hidden.find(value) != std::string::npos) {
            Fail("a password survives in a quoted connection string", dbname, odbc);
        }
    }
    return 0;
}
