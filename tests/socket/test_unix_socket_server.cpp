#include <gtest/gtest.h>

#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "WireVectors.h"

using namespace korvane_test;

namespace {

class UnixSocketServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_daemon({true, false, false}); }
};

}  // namespace

TEST_F(UnixSocketServerTest, HealthUpdateFrameIsAnsweredWithTheDefaultSuccess) {
    auto client = FramedClient::unix_socket();
    const auto request = make_request<Korvane::HealthUpdateRequest>();
    const std::string body = request.SerializeAsString();
    ASSERT_EQ(body.size(), 31u);
    ASSERT_TRUE(client.send_frame(body));
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_SUCCESS);
}
