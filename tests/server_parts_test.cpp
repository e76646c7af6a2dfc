// The server's building blocks on their own: the compiled route table, the per-port feed and
// the queue that hands lines to the network thread.

#include "server/LineQueue.h"
#include "server/PortFeed.h"
#include "server/RouteIndex.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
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
