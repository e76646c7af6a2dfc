/*
 * Turns the comma-separated bind and allow texts into addresses and answers whether a peer is
 * admitted. Both parsers split with SplitAddressList and read addresses through ParseAddress, but
 * treat bad entries differently: ParseBindList keeps them without an address, CAllowList::Parse
 * reports them and adds no block. Allow blocks and peers both go through Ipv6Bytes, so one 16-byte
 * prefix comparison in Allows serves both address families.
 */
#include "server/AddressList.h"

#include "base/TextKit.h"

#include <algorithm>
#include <charconv>

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr unsigned kIpv4MappedPrefix = 96;

std::array<unsigned char, 16> Ipv6Bytes(const ip::address& address)
{
    if (address.is_v6()) {
        return address.to_v6().to_bytes();
    }
    std::array<unsigned char, 16> bytes{};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    const ip::address_v4::bytes_type v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
    return bytes;
}

std::optional<ip::address> ParseAddress(std::string_view text)
{
    // The parser reads up to a NUL: "10.0.0.1<NUL>x" would pass as 10.0.0.1.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code error;
    const ip::address address = ip::make_address(std::string(text), error);
    if (error) {
        return std::nullopt;
    }
    return address;
}

// Decimal digits only (no sign, no blanks), at most `nMax`.
std::optional<unsigned> ParsePrefixLength(std::string_view text, unsigned nMax)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing characters such as "24x", and the size limit rejects padded
    // forms such as "0024".
    if (text.empty() || text.size() > 3 || error != std::errc() || end != text.data() + text.size() || value > nMax) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::vector<std::string_view> SplitAddressList(std::string_view text)
{
    std::vector<std::string_view> entries;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = Trim(text.substr(0, comma), kBlanks);
        if (!entry.empty()) {
            entries.push_back(entry);
        }
        // Without a comma the rest becomes empty and ends the loop; a trailing comma does the
        // same, so it adds no entry.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return entries;
}

ip::address Unmapped(const ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

std::vector<BindEntry> ParseBindList(std::string_view text)
{
    std::vector<BindEntry> entries;
    for (const std::string_view entry : SplitAddressList(text)) {
        BindEntry parsed{std::string(entry), ParseAddress(entry)};
        if (parsed.address) {
            parsed.address = Unmapped(*parsed.address);
        }
        // The same address twice would fail its second bind and so the whole port.
        const bool bRepeated = std::any_of(entries.begin(), entries.end(), [&](const BindEntry& seen) {
            return parsed.address ? seen.address == parsed.address : seen.strText == parsed.strText;
        });
        if (!bRepeated) {
            entries.push_back(std::move(parsed));
        }
    }
    if (entries.empty()) {
        entries.push_back({"0.0.0.0", ip::address(ip::address_v4::any())});
    }
    return entries;
}

CAllowList CAllowList::Parse(std::string_view text, std::vector<std::string>& malformed)
{
    CAllowList list;
    for (const std::string_view entry : SplitAddressList(text)) {
        // Cleared before the entry is parsed, so a list holding only malformed entries admits
        // nobody instead of everyone.
        list.m_bAllowsAll = false;
        if (const std::optional<Block> block = ParseBlock(entry)) {
            list.m_blocks.push_back(*block);
        } else {
            malformed.emplace_back(entry);
        }
    }
    return list;
}

std::optional<CAllowList::Block> CAllowList::ParseBlock(std::string_view entry)
{
    const std::size_t slash = entry.find('/');
    const std::optional<ip::address> address = ParseAddress(entry.substr(0, slash));
    if (!address) {
        return std::nullopt;
    }
    const unsigned nBits = address->is_v4() ? 32 : 128;
    std::optional<unsigned> nPrefix = nBits;
    if (slash != std::string_view::npos) {
        nPrefix = ParsePrefixLength(entry.substr(slash + 1), nBits);
    }
    if (!nPrefix) {
        return std::nullopt;
    }
    return Block{Ipv6Bytes(*address), *nPrefix + (address->is_v4() ? kIpv4MappedPrefix : 0)};
}

bool CAllowList::Allows(const ip::address& peer) const
{
    if (m_bAllowsAll) {
        return true;
    }
    const std::array<unsigned char, 16> bytes = Ipv6Bytes(peer);
    return std::any_of(m_blocks.begin(), m_blocks.end(), [&](const Block& block) {
        const unsigned nWhole = block.nPrefix / 8;
        const unsigned nRest = block.nPrefix % 8;
        if (!std::equal(bytes.begin(), bytes.begin() + nWhole, block.bytes.begin())) {
            return false;
        }
        // Keeps the top nRest bits of the first partly covered byte: for prefix 116, nWhole is 14,
        // nRest is 4 and the mask is 0xf0.
        const auto mask = static_cast<unsigned char>(0xff00u >> nRest);
        // Testing nRest first also keeps a full 128-bit prefix, where nWhole is 16, from reading
        // past the array.
        return nRest == 0 || ((bytes[nWhole] ^ block.bytes[nWhole]) & mask) == 0;
    });
}
