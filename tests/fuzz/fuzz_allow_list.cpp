// The allow list from arbitrary text, asked about a peer taken from the input:
// - every entry is either well formed or reported, never both, never neither; one with a NUL
//   in it is never well formed (the address parser would stop there);
// - the reported entries admit nobody: the list answers as its well-formed entries alone do (and
//   refuses everyone when it has none), so a typing error never widens access; a list that holds
//   no entry admits everyone only when it is blank, and is reported whole when it is not;
// - an entry reported for its host bits is a well-formed one;
// - a well-formed entry admits a peer exactly when their leading prefix bits agree, counted bit
//   by bit in the IPv6 space with IPv4 as its IPv4-mapped block.
//
// Input: the list up to the first line break, then up to 16 bytes of the peer's address (4 or
// fewer: IPv4).

#include "server/AddressList.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ip = boost::asio::ip;

namespace {

void Fail(const char* what, std::string_view list, const ip::address& peer)
{
    std::fprintf(stderr, "allow list property violated: %s\nlist: %.*s\npeer: %s\n", what,
                 static_cast<int>(list.size()), list.data(), peer.to_string().c_str());
    std::abort();
}

ip::address PeerFrom(std::string_view bytes)
{
    if (bytes.size() <= 4) {
        ip::address_v4::bytes_type v4{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            v4[i] = static_cast<unsigned char>(bytes[i]);
        }
        return ip::make_address_v4(v4);
    }
    ip::address_v6::bytes_type v6{};
    for (std::size_t i = 0; i < bytes.size() && i < v6.size(); ++i) {
        v6[i] = static_cast<unsigned char>(bytes[i]);
    }
    return ip::make_address_v6(v6);
}

std::array<unsigned char, 16> MappedBytes(const ip::address& address)
{
    if (address.is_v6()) {
        return address.to_v6().to_bytes();
    }
    return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
}

bool Bit(const std::array<unsigned char, 16>& bytes, unsigned n)
{
    return (bytes[n / 8] >> (7 - n % 8)) & 1;
}

// Whether a well-formed entry admits the peer, counted bit by bit.
bool Covers(std::string_view entry, const ip::address& peer)
{
    const std::size_t slash = entry.find('/');
    const ip::address address = ip::make_address(std::string(entry.substr(0, slash)));
    unsigned nPrefix = address.is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
        nPrefix = static_cast<unsigned>(std::stoul(std::string(entry.substr(slash + 1))));
    }
    if (address.is_v4()) {
        nPrefix += 96;
    }
    const auto a = MappedBytes(address);
    const auto b = MappedBytes(peer);
    for (unsigned n = 0; n < nPrefix; ++n) {
        if (Bit(a, n) != Bit(b, n)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    const std::string_view list = input.substr(0, lineEnd);
    const ip::address peer = PeerFrom(lineEnd == std::string_view::npos ? "" : input.substr(lineEnd + 1));

    AllowListNotes notes;
    const CAllowList allow = CAllowList::Parse(list, notes);
    const std::vector<std::string>& malformed = notes.malformed;
    const bool bBlank = list.find_first_not_of(" \t") == std::string_view::npos;
    if (SplitAddressList(list).empty()) {
        const bool bReportedWhole = bBlank ? malformed.empty() : malformed.size() == 1;
        if (!bReportedWhole || !notes.hostBits.empty() || allow.Allows(peer) != bBlank) {
            Fail("a list without entries is misread", list, peer);
        }
        return 0;
    }
    std::size_t nMalformedSeen = 0;
    std::size_t nHostBitsSeen = 0;
    bool bCovered = false;
    for (const std::string_view entry : SplitAddressList(list)) {
        AllowListNotes aloneNotes;
        const CAllowList single = CAllowList::Parse(entry, aloneNotes);
        const std::vector<std::string>& alone = aloneNotes.malformed;
        if (!alone.empty()) {
            if (alone != std::vector<std::string>{std::string(entry)} || single.Allows(peer) ||
                nMalformedSeen >= malformed.size() || malformed[nMalformedSeen] != entry) {
                Fail("a malformed entry is misreported or admits someone", list, peer);
            }
            ++nMalformedSeen;
            continue;
        }
        if (entry.find('\0') != std::string_view::npos) {
            Fail("an entry with a NUL in it passes as well formed", list, peer);
        }
        if (!aloneNotes.hostBits.empty()) {
            if (nHostBitsSeen >= notes.hostBits.size() || notes.hostBits[nHostBitsSeen].first != entry) {
                Fail("an entry's host bits are misreported", list, peer);
            }
            ++nHostBitsSeen;
        }
        const bool bAdmits = single.Allows(peer);
        if (bAdmits != Covers(entry, peer)) {
            Fail("an entry admits a peer outside its block or refuses one inside it", list, peer);
        }
        bCovered = bCovered || bAdmits;
    }
    if (nMalformedSeen != malformed.size() || nHostBitsSeen != notes.hostBits.size()) {
        Fail("an entry reported that the list does not hold", list, peer);
    }
    const bool bExpected = bCovered;
    if (allow.Allows(peer) != bExpected) {
        Fail("the list does not answer as its well-formed entries do", list, peer);
    }
    return 0;
}
