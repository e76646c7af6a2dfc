// A TLS broker without a CA file: Linux reads its CA folder, Windows has none for OpenSSL, so the
// connection refuses to start and says what to set.
#include "server/mqtt/MqttConnection.h"
#include "server/mqtt/MqttSettings.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsMqtt, TlsBrokerWithoutCaFileSaysToSetOne)
{
    MqttSettings settings;
    settings.strClientId = "relayvane-test";
    const BrokerAddress address{"127.0.0.1", testkit::FreePort(), true};
    const CMqttConnection connection(settings, address, 10);
    ASSERT_TRUE(connection.IsClosed());
    EXPECT_NE(connection.ClosedReason().find("set ca in [mqtt]"), std::string::npos) << connection.ClosedReason();

    // Named, the CA file is used: a missing one is the library's own complaint.
    settings.strCa = "C:\\no\\such\\ca.pem";
    const CMqttConnection named(settings, address, 10);
    EXPECT_EQ(named.ClosedReason().find("set ca in [mqtt]"), std::string::npos) << named.ClosedReason();
}

} // namespace
