// Console control events: Ctrl-C stops, Ctrl-Break reloads; and listeners that no other process
// can share.
#include "app/StopSignals.h"
#include "server/SocketOps.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

using namespace std::chrono_literals;

// ctest runs the test without a console: it gets one of its own to send events in.
void OwnConsole()
{
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
}

CStopSignals::Request WaitWithin(CStopSignals& signals, const char* what)
{
    CStopSignals::Request request{};
    testkit::ExpectReturnsWithin([&] { request = signals.Wait(); }, 20s, what);
    return request;
}

TEST(StopSignals, CtrlCStopsAndTheStopStays)
{
    OwnConsole();
    CStopSignals signals;
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    EXPECT_EQ(WaitWithin(signals, "the wait after Ctrl-C"), CStopSignals::Request::Stop);
    // Asked again (a reload that was under way), it still says stop.
    EXPECT_EQ(WaitWithin(signals, "the second wait after Ctrl-C"), CStopSignals::Request::Stop);
}

TEST(StopSignals, CtrlBreakReloads)
{
    OwnConsole();
    CStopSignals signals;
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
        GTEST_SKIP() << "this system cannot send Ctrl-Break (Wine cannot)";
    }
    EXPECT_EQ(WaitWithin(signals, "the wait after Ctrl-Break"), CStopSignals::Request::Reload);
}

TEST(ListenerAddressUse, ListenersHoldTheirAddressExclusively)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, boost::asio::ip::tcp::v4());
    boost::system::error_code error;
    SetListenerAddressUse(acceptor, error);
    ASSERT_FALSE(error) << error.message();
    BOOL bExclusive = FALSE;
    int nLength = sizeof bExclusive;
    ASSERT_EQ(getsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&bExclusive), &nLength), 0);
    EXPECT_TRUE(bExclusive);
    BOOL bReuse = TRUE;
    nLength = sizeof bReuse;
    ASSERT_EQ(getsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&bReuse),
                         &nLength), 0);
    EXPECT_FALSE(bReuse) << "SO_REUSEADDR would let another process take the port";
}

} // namespace
