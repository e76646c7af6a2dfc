#pragma once
// The two address lists of the network section: where every port is opened (bind) and which
// clients are served (allow). Both are comma-separated; blanks around an entry and empty entries
// are ignored, but an allow list of separators alone is no empty list: it serves nobody.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The entries of a comma-separated list, without the blanks around them; empty ones left out.
std::vector<std::string_view> SplitAddressList(std::string_view text);

// An IPv4 client on a dual-stack socket shows as an IPv4-mapped IPv6 address: plain IPv4 for it.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// One entry of the bind list as written, with its address (IPv4-mapped ones as IPv4), or nullopt
// when the entry is not an IP address.
struct BindEntry {
    std::string strText;
    std::optional<boost::asio::ip::address> address;
};

// The distinct entries of the bind list, in their order; an empty list is the IPv4 any-address.
std::vector<BindEntry> ParseBindList(std::string_view text);

// What reading an allow list found worth telling the operator.
struct AllowListNotes {
    // Every entry that is neither an address nor a CIDR block: such an entry admits nobody, so a
    // typing error can only narrow who is served, never widen it. A list that is not empty but holds
    // no entry at all (",") is reported whole, and admits nobody either.
    std::vector<std::string> malformed;
    // Blocks written with host bits set ("10.0.0.5/8"): the entry as written and the block it
    // admits ("10.0.0.0/8"), which is the whole of it, not the one host.
    std::vector<std::pair<std::string, std::string>> hostBits;
};

// Which clients are served. An empty list (blanks only) serves every client; otherwise those whose
// address lies in one of the entries (a single address or a CIDR block, IPv4 or IPv6). IPv4 is
// matched as the IPv4-mapped block of the IPv6 space, so an IPv4 client on a dual-stack socket is
// matched as IPv4.
class CAllowList {
public:
    CAllowList() = default;  // allows every client
    static CAllowList Parse(std::string_view text, AllowListNotes& notes);

    bool Allows(const boost::asio::ip::address& peer) const;

private:
    struct Block {
        std::array<unsigned char, 16> bytes;  // IPv6 form
        unsigned nPrefix;                     // leading bits that must match
        bool bIpv4;                           // written as IPv4
    };
    // The block, and whether the entry set bits beyond its prefix (which are then cleared).
    static std::optional<Block> ParseBlock(std::string_view entry, bool& bHostBits);
    static std::string BlockText(const Block& block);

    bool m_bAllowsAll = true;
    std::vector<Block> m_blocks;
};
