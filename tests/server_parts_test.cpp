// The server's building blocks on their own: the compiled route table, the per-port feed, the
// queue that hands lines to the network thread, the bind and allow lists, and the limit on
// refusal lines.

#include "server/AddressList.h"
#include "server/LineQueue.h"
#include "server/PortFeed.h"
#include "server/RefusalLimit.h"
#include "server/RouteIndex.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<int> PortsFound(const CRouteIndex& index, int nControlID, int nDoorID)
{
    std::vector<int> ports;
    for (const std::uint32_t slot : index.Find(nControlID, nDoorID)) {
        ports.push_back(index.Ports().at(slot));
    }
    return ports;
}

TEST(RouteIndex, MatchesOnlyKeysInTheFormDeliveryBuilds)
{
    struct Case {
        const char* key;
        int nControlID;
        int nDoorID;
        bool bMatches;
    };
    const Case cases[] = {
        {"7_2", 7, 2, true},
        {"07_2", 7, 2, false},
        {"7_02", 7, 2, false},
        {"+7_2", 7, 2, false},
        {" 7_2", 7, 2, false},
        {"7_2 ", 7, 2, false},
        {"7__2", 7, 2, false},
        {"7-2", 7, 2, false},
        {"-1_2", -1, 2, true},
        {"-1_2", 1, 2, false},
        {"-0_2", 0, 2, false},
        {"0_0", 0, 0, true},
        {"2147483648_1", INT_MIN, 1, false},
        {"-2147483648_2147483647", INT_MIN, INT_MAX, true},
        {"", 0, 0, false},
        {"_", 0, 0, false},
    };
    for (const Case& c : cases) {
        const CRouteIndex index(RouteTable{{c.key, 5000}});
        EXPECT_EQ(index.Ports(), std::vector<int>{5000}) << c.key;
        EXPECT_EQ(PortsFound(index, c.nControlID, c.nDoorID),
                  c.bMatches ? std::vector<int>{5000} : std::vector<int>{})
            << "key '" << c.key << "' for " << c.nControlID << "_" << c.nDoorID;
    }
}

TEST(RouteIndex, KeepsEqualKeysInTableOrderAndListsEveryPortAscending)
{
    RouteTable routes;
    routes.emplace("3_1", 6000);
    routes.emplace("3_1", 5000);
    routes.emplace("3_1", 6000);
    routes.emplace("07_2", -1);
    routes.emplace("4_1", 5000);

    const CRouteIndex index(routes);
    EXPECT_EQ(index.Ports(), (std::vector<int>{-1, 5000, 6000}));
    EXPECT_EQ(PortsFound(index, 3, 1), (std::vector<int>{6000, 5000, 6000}));
    EXPECT_EQ(PortsFound(index, 4, 1), (std::vector<int>{5000}));
    EXPECT_TRUE(PortsFound(index, 7, 2).empty());
}

// Reads everything a cursor has pending, `nStep` bytes per write (a partial write when short).
std::string Drain(const CPortFeed& feed, FeedCursor& cursor, std::size_t nStep = SIZE_MAX)
{
    std::string out;
    std::array<boost::asio::const_buffer, 3> buffers;  // few, to make gathers come up short
    while (std::size_t n = feed.Gather(cursor, buffers)) {
        std::string gathered;
        for (std::size_t i = 0; i < n; ++i) {
            gathered.append(static_cast<const char*>(buffers[i].data()), buffers[i].size());
        }
        gathered.resize(std::min(gathered.size(), nStep));
        out += gathered;
        feed.Advance(cursor, gathered.size());
    }
    return out;
}

TEST(PortFeed, EveryCursorGetsEachLineOnceInOrderAcrossRounds)
{
    CPortFeed feed;
    const auto first = std::make_shared<const std::string>("aaaBBBcc");
    FeedCursor early = feed.End();
    feed.Append(first, first->data(), 3);
    feed.Append(first, first->data() + 3, 3);  // back to back: joins the span above
    feed.Append(first, first->data(), 3);      // the same line again
    feed.Seal();
    FeedCursor caughtUp = feed.End();

    EXPECT_EQ(feed.Pending(early), 9u);
    EXPECT_EQ(Drain(feed, early, 2), "aaaBBBaaa");
    EXPECT_EQ(feed.Pending(early), 0u);

    // The next round's line lies right behind the sealed span in the same block; cursors that
    // already passed that span must still get it.
    feed.Append(first, first->data() + 3, 3);
    const auto second = std::make_shared<const std::string>("dd");
    feed.Append(second, second->data(), 2);
    feed.Seal();
    FeedCursor late = feed.End();
    EXPECT_EQ(Drain(feed, caughtUp), "BBBdd");
    EXPECT_EQ(Drain(feed, early, 1), "BBBdd");
    EXPECT_EQ(Drain(feed, late), "");

    const auto third = std::make_shared<const std::string>("eee");
    feed.Append(third, third->data(), 3);
    feed.Append(third, third->data(), 0);  // empty lines add nothing
    feed.Seal();
    feed.ReleaseBefore(late.nSpan);
    EXPECT_EQ(feed.Pending(late), 3u);
    EXPECT_EQ(Drain(feed, late), "eee");
    feed.ReleaseAll();
    EXPECT_EQ(Drain(feed, late), "");
}

namespace ip = boost::asio::ip;

TEST(AllowList, AdmitsExactlyTheListedAddressesAndBlocks)
{
    struct Case {
        const char* list;
        const char* peer;
        bool bAllowed;
    };
    const Case cases[] = {
        {"", "192.0.2.7", true},
        {" \t ", "2001:db8::1", true},
        {"127.0.0.2", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.3", false},
        {" 127.0.0.2 ,\t10.0.0.0/8 ", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3/8", "10.9.9.9", true},  // host bits beyond the prefix are ignored
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        {"192.168.1.0/23", "192.168.0.1", true},
        {"192.168.1.0/23", "192.168.2.1", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},  // an IPv4 block admits no IPv6 client
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"fd00::/8", "fd12:3456::5", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        // An IPv4 client on a dual-stack socket arrives IPv4-mapped and is matched as IPv4.
        {"127.0.0.2", "::ffff:127.0.0.2", true},
        {"10.0.0.0/8", "::ffff:10.1.1.1", true},
        {"10.0.0.0/8", "::ffff:11.1.1.1", false},
        {"::ffff:10.0.0.0/104", "10.1.1.1", true},
        {"::ffff:127.0.0.2", "127.0.0.2", true},
    };
    for (const Case& c : cases) {
        AllowListNotes notes;
        const CAllowList list = CAllowList::Parse(c.list, notes);
        EXPECT_TRUE(notes.malformed.empty()) << c.list;
        EXPECT_EQ(list.Allows(ip::make_address(c.peer)), c.bAllowed) << "allow '" << c.list << "', peer " << c.peer;
    }
    EXPECT_TRUE(CAllowList().Allows(ip::make_address("198.51.100.1")));
}

// A malformed entry is reported and admits nobody: what it meant is unknown, so it can only
// narrow access, never widen it (a list of only such entries serves no one).
TEST(AllowList, MalformedEntriesAreReportedAndAdmitNoOne)
{
    const char* const malformed[] = {
        "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/8/8", "10.0.0.0/0008", "10.0.0.0 /8",
        "10.0.0.0/ 8", "10.0.0", "300.1.1.1", "localhost", "[::1]", "::1/129", "10.0.0.1-10.0.0.9", "*", "/8",
    };
    const ip::address peers[] = {ip::make_address("10.0.0.1"), ip::make_address("127.0.0.1"), ip::make_address("::1")};
    for (const char* entry : malformed) {
        AllowListNotes notes;
        const CAllowList list = CAllowList::Parse(entry, notes);
        EXPECT_EQ(notes.malformed, std::vector<std::string>{entry});
        for (const ip::address& peer : peers) {
            EXPECT_FALSE(list.Allows(peer)) << "entry '" << entry << "' admitted " << peer;
        }
    }
    // The address parser stops at a NUL; the entry must not pass as the address before it.
    const std::string withNul("10.0.0.1\0x", 10);
    AllowListNotes nulNotes;
    EXPECT_FALSE(CAllowList::Parse(withNul, nulNotes).Allows(ip::make_address("10.0.0.1")));
    EXPECT_EQ(nulNotes.malformed, std::vector<std::string>{withNul});
    EXPECT_FALSE(ParseBindList(withNul).front().address);

    AllowListNotes notes;
    const CAllowList mixed = CAllowList::Parse("10.0.0.0/33, 10.0.0.5 ,nonsense", notes);
    EXPECT_EQ(notes.malformed, (std::vector<std::string>{"10.0.0.0/33", "nonsense"}));
    EXPECT_TRUE(mixed.Allows(ip::make_address("10.0.0.5")));
    EXPECT_FALSE(mixed.Allows(ip::make_address("10.0.0.6")));
}

// A list that is not empty but holds no entry is not "no list": it admits nobody and is reported
// whole; blanks alone are still an empty list.
TEST(AllowList, SeparatorsAloneAdmitNoOne)
{
    struct Case {
        const char* list;
        std::vector<std::string> malformed;
        bool bAllowsAll;
    };
    const Case cases[] = {
        {",", {","}, false},       {" , ,", {", ,"}, false}, {",,,", {",,,"}, false},
        {"\t,\t", {","}, false}, {"", {}, true},            {"  \t ", {}, true},
    };
    for (const Case& c : cases) {
        AllowListNotes notes;
        const CAllowList list = CAllowList::Parse(c.list, notes);
        EXPECT_EQ(notes.malformed, c.malformed) << "'" << c.list << "'";
        for (const char* peer : {"127.0.0.1", "10.0.0.1", "::1"}) {
            EXPECT_EQ(list.Allows(ip::make_address(peer)), c.bAllowsAll) << "'" << c.list << "', peer " << peer;
        }
    }
}

// Bits beyond the prefix are reported with the block the entry admits, which is the whole block as
// its prefix says; a block without them is reported nowhere.
TEST(AllowList, HostBitsAreReportedAndTheWholeBlockAdmitted)
{
    struct Case {
        const char* entry;
        const char* block;  // nullptr: no host bits
        const char* inside;
        const char* outside;
    };
    const Case cases[] = {
        {"10.0.0.5/8", "10.0.0.0/8", "10.200.1.1", "11.0.0.5"},
        {"192.168.10.255/23", "192.168.10.0/23", "192.168.11.7", "192.168.12.1"},
        {"10.0.0.1/0", "0.0.0.0/0", "203.0.113.9", "::1"},
        {"fd00::1/64", "fd00::/64", "fd00::ffff", "fd00:0:0:1::1"},
        {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104", "10.9.9.9", "11.1.2.3"},
        {"10.0.0.0/8", nullptr, "10.1.1.1", "11.0.0.0"},
        {"10.0.0.5/32", nullptr, "10.0.0.5", "10.0.0.4"},
        {"10.0.0.5", nullptr, "10.0.0.5", "10.0.0.6"},
    };
    for (const Case& c : cases) {
        AllowListNotes notes;
        const CAllowList list = CAllowList::Parse(c.entry, notes);
        EXPECT_TRUE(notes.malformed.empty()) << c.entry;
        using Note = std::pair<std::string, std::string>;
        const std::vector<Note> expected =
            c.block ? std::vector<Note>{{c.entry, c.block}} : std::vector<Note>{};
        EXPECT_EQ(notes.hostBits, expected) << c.entry;
        EXPECT_TRUE(list.Allows(ip::make_address(c.inside))) << c.entry << " " << c.inside;
        EXPECT_FALSE(list.Allows(ip::make_address(c.outside))) << c.entry << " " << c.outside;
    }
}

TEST(BindList, DistinctAddressesInOrderWithTheAnyAddressWhenEmpty)
{
    struct Case {
        const char* list;
        std::vector<std::pair<std::string, std::string>> expected;  // text as written, address ("" when malformed)
    };
    const Case cases[] = {
        {"", {{"0.0.0.0", "0.0.0.0"}}},
        {" , ", {{"0.0.0.0", "0.0.0.0"}}},
        {" 127.0.0.1 , ::1 ", {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}}},
        {"127.0.0.1,127.0.0.1,::ffff:127.0.0.1", {{"127.0.0.1", "127.0.0.1"}}},
        {"::ffff:127.0.0.2", {{"::ffff:127.0.0.2", "127.0.0.2"}}},
        {"::", {{"::", "::"}}},
        {"lan0, 10.0.0.0/8, lan0", {{"lan0", ""}, {"10.0.0.0/8", ""}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> parsed;
        for (const BindEntry& entry : ParseBindList(c.list)) {
            parsed.emplace_back(entry.strText, entry.address ? entry.address->to_string() : "");
        }
        EXPECT_EQ(parsed, c.expected) << "bind '" << c.list << "'";
    }
}

TEST(RefusalLimit, TenLinesASecondThenCountsUntilTheOldestLineIsASecondOld)
{
    CRefusalLimit limit;
    const auto t0 = CRefusalLimit::Clock::time_point() + std::chrono::hours(1);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(limit.Admit(t0 + std::chrono::milliseconds(i))) << i;
    }
    EXPECT_FALSE(limit.Admit(t0 + std::chrono::milliseconds(10)));
    EXPECT_FALSE(limit.Admit(t0 + std::chrono::milliseconds(999)));
    EXPECT_EQ(limit.Unlogged(), 2u);
    EXPECT_EQ(limit.NextOpening(), t0 + std::chrono::seconds(1));
    EXPECT_TRUE(limit.Admit(t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(limit.Admit(t0 + std::chrono::seconds(1)));  // the second line is not a second old yet
    EXPECT_EQ(limit.TakeUnlogged(), 3u);
    EXPECT_EQ(limit.Unlogged(), 0u);
    EXPECT_TRUE(limit.Admit(t0 + std::chrono::milliseconds(1001)));
}

// Against a seeded stream of refusals: never more than ten lines in any one second, yet a
// refusal is only kept out when ten lines were written in the second before it, and every
// refusal is either a line or counted.
TEST(RefusalLimit, HoldsInEverySecondAndHoldsNoMoreThanThat)
{
    const unsigned nSeed = 20261216;
    std::mt19937 random(nSeed);
    std::uniform_int_distribution<int> gapMs(0, 120);
    CRefusalLimit limit;
    auto now = CRefusalLimit::Clock::time_point() + std::chrono::hours(1);
    std::deque<CRefusalLimit::Clock::time_point> lastSecond;  // lines admitted within the last second
    std::uint64_t nAdmitted = 0;
    const int nRefusals = 20000;
    for (int i = 0; i < nRefusals; ++i) {
        now += std::chrono::milliseconds(gapMs(random));
        while (!lastSecond.empty() && now - lastSecond.front() >= std::chrono::seconds(1)) {
            lastSecond.pop_front();
        }
        const bool bAdmitted = limit.Admit(now);
        ASSERT_EQ(bAdmitted, lastSecond.size() < CRefusalLimit::kLinesPerSecond)
            << "refusal " << i << ", seed " << nSeed;
        if (bAdmitted) {
            lastSecond.push_back(now);
            ++nAdmitted;
        }
    }
    EXPECT_EQ(nAdmitted + limit.TakeUnlogged(), static_cast<std::uint64_t>(nRefusals)) << "seed " << nSeed;
    EXPECT_LT(nAdmitted, static_cast<std::uint64_t>(nRefusals)) << "the stream never reached the limit";
}

// Only the line that starts a batch asks for a delivery, so a line must never join a batch that
// was already taken: that would leave it waiting for a delivery nobody posted.
TEST(LineQueue, OnlyTheLineThatStartsABatchAsksForADelivery)
{
    CLineQueue queue;
    LineBatch taken;
    EXPECT_FALSE(queue.Push(1, 1, "x", 1));  // not open yet: dropped
    queue.Open();
    EXPECT_TRUE(queue.Push(1, 2, "ab", 2));
    EXPECT_FALSE(queue.Push(3, 4, "cde", 3));
    queue.TakeInto(taken);
    ASSERT_EQ(taken.lines.size(), 2u);
    const QueuedLine& last = taken.lines[1];
    EXPECT_EQ(std::string(*taken.blocks[last.nBlock], last.nOffset, last.nLength), "cde");
    EXPECT_EQ(last.nControlID, 3);
    EXPECT_EQ(last.nDoorID, 4);

    EXPECT_TRUE(queue.Push(5, 6, "f", 1));  // the batch was taken: this one starts the next
    EXPECT_FALSE(queue.Push(5, 6, "g", 1));
    LineBatch next;
    queue.TakeInto(next);
    EXPECT_EQ(next.lines.size(), 2u);
    LineBatch none;
    queue.TakeInto(none);  // a delivery that finds nothing takes an empty batch
    EXPECT_TRUE(none.lines.empty());
    EXPECT_TRUE(queue.Push(5, 6, "h", 1));
    queue.Close();
    EXPECT_FALSE(queue.Push(5, 6, "i", 1));  // closed: dropped, and nothing to deliver
}

} // namespace
