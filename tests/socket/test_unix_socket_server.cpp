#include <gtest/gtest.h>

#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"

using namespace korvane_test;

namespace {

// The default successful GenericResponse on the wire: header "Korvane.GenericResponse",
// status successful = true, no error message.
const std::string SUCCESS_RESPONSE =
    std::string("\x0a\x19\x0a\x17", 4) + "Korvane.GenericResponse" + std::string("\x12\x02\x08\x01", 4);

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
    EXPECT_EQ(*reply, SUCCESS_RESPONSE);
}
