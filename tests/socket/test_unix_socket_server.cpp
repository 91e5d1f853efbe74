/*
 * Runs the daemon and talks to it over its local socket, checking framing, order of replies,
 * recovery from bad input and how the socket file is created. Most tests send a health update, a
 * 31-byte body behind one length byte, and compare the reply with fixed wire bytes; many then send
 * another to show that the server still works. The server handles one connection at a time, so a
 * client left open keeps later ones waiting. The tests at the end prepare the path or the umask
 * first and therefore start the daemon themselves.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "WireVectors.h"

using namespace korvane_test;

namespace {

// The path is fixed and shared by the whole machine, so the start-up tests act on the same file
// that the daemon binds.
const char* const SOCKET_PATH = "/tmp/korvane";

using korvane_client::frame_of;

// The serialized body without its length byte; frame_of adds that. The tests below pin the body at
// 31 bytes, and the cut offsets and padding sizes further down depend on that number.
std::string health_update() {
    return make_request<Korvane::HealthUpdateRequest>().SerializeAsString();
}

class UnixSocketServerTest : public ::testing::Test {
protected:
    // Runs once for a suite, not for each test, so its tests share one daemon and each has to
    // leave it able to serve. The parameterized suites derived from this class inherit the call
    // and make it for themselves.
    static void SetUpTestSuite() { start_daemon({true, false, false}); }
};

}  // namespace

TEST_F(UnixSocketServerTest, HealthUpdateFrameIsAnsweredWithTheDefaultSuccess) {
    auto client = FramedClient::unix_socket();
    const auto request = make_request<Korvane::HealthUpdateRequest>();
    const std::string body = request.SerializeAsString();
    // Checked before sending, so that a change in the request's encoding fails here and is not
    // mistaken for a fault in the server.
    ASSERT_EQ(body.size(), 31u);
    ASSERT_TRUE(client.send_frame(body));
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_SUCCESS);
}

TEST_F(UnixSocketServerTest, HealthUpdateTravelsAsThirtyTwoBytesEachWay) {
    const std::string out = frame_of(wire::GENERIC_REQUEST_HEALTH_UPDATE);
    ASSERT_EQ(out.size(), 32u);
    ASSERT_EQ(static_cast<unsigned char>(out[0]), 31u);
    // Ties the fixed bytes to what the current message definitions serialize to. The rest of the
    // test can then send the fixed frame and stand for both.
    ASSERT_EQ(out, frame_of(health_update()));

    auto client = FramedClient::unix_socket();
    ASSERT_TRUE(client.send_raw(out));
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value());
    // The length byte said 31 and 31 bytes followed.
    EXPECT_EQ(reply->size(), 31u);
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_SUCCESS);
}

TEST_F(UnixSocketServerTest, RequestsWrittenBackToBackAreAnsweredInOrder) {
    auto client = FramedClient::unix_socket();
    const auto positions = make_request<Korvane::EncoderReadPositionsRequest>().SerializeAsString();
    // All three frames go out in one write, so a single read by the server may return more than
    // one. It has to find the borders from the length bytes and keep what follows the first frame.
    ASSERT_TRUE(client.send_raw(frame_of(health_update()) + frame_of(positions) + frame_of(health_update())));

    const auto first = client.read_frame();
    const auto second = client.read_frame();
    const auto third = client.read_frame();
    // Each reply is checked for presence before it is dereferenced below. The middle request has a
    // different response type, so replies in the wrong order would fail the comparisons.
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(*first, wire::GENERIC_RESPONSE_SUCCESS);
    Korvane::EncoderReadPositionsResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(*second));
    EXPECT_EQ(parsed.header().message_type(), "Korvane.EncoderReadPositionsResponse");
    EXPECT_EQ(parsed.positions_size(), 4);
    EXPECT_EQ(*third, wire::GENERIC_RESPONSE_SUCCESS);
}

TEST_F(UnixSocketServerTest, ManyRequestsOnOneConnectionAreAllAnswered) {
    auto client = FramedClient::unix_socket();
    for (int i = 0; i < 50; ++i) {
        const auto reply = client.call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>());
        // ASSERT stops at the first request that fails and names it, instead of repeating the
        // failure for the rest of the 50.
        ASSERT_TRUE(reply.status().successful()) << "request " << i;
    }
}

// Pieces of one frame, written with pauses so that the server's reads return them apart.
struct SplitCase {
    const char* name;
    std::vector<size_t> cuts;  // offsets into the 32-byte frame where a new write starts
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SplitCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const SplitCase& row, std::ostream* out) {
    *out << row.name;
}

class UnixSocketSplitFrame : public UnixSocketServerTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(UnixSocketSplitFrame, IsCollectedWholeBeforeItIsDispatched) {
    const std::string whole = frame_of(health_update());
    auto client = FramedClient::unix_socket();
    size_t start = 0;
    std::vector<size_t> cuts = GetParam().cuts;
    // The frame's end is added as a last cut so that the loop also sends the final piece. Cuts of
    // 10 and 20 become 10, 20 and 32, which gives writes of 10, 10 and 12 bytes.
    cuts.push_back(whole.size());
    for (size_t cut : cuts) {
        ASSERT_TRUE(client.send_raw(whole.substr(start, cut - start)));
        start = cut;
        // Pauses only between pieces. After the last one nothing more is to come, and the reply
        // can be read at once.
        if (start < whole.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_SUCCESS);
    // Nothing of the pieces was taken as a frame of its own: the next request is clean.
    EXPECT_EQ(client.call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>()).SerializeAsString(),
              wire::GENERIC_RESPONSE_SUCCESS);
}

// The cuts fall where a reader's state changes: after the length byte, inside the body, at each of
// the first five bytes, and before the final byte, where 31 of 32 have arrived.
INSTANTIATE_TEST_SUITE_P(Cases, UnixSocketSplitFrame,
                         ::testing::Values(SplitCase{"LengthByteAlone", {1}}, SplitCase{"BodyInThreePieces", {10, 20}},
                                           SplitCase{"ByteByByteHead", {1, 2, 3, 4, 5}},
                                           SplitCase{"LastByteLate", {31}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnixSocketServerTest, LengthByteZeroClosesWithoutReply) {
    auto client = FramedClient::unix_socket();
    // A zero length is a complete frame for the codec, but the server takes it as a reason to hang
    // up, so no reply may come before the end of the stream.
    ASSERT_TRUE(client.send_raw(std::string(1, '\0')));
    // End of stream with no byte before it.
    EXPECT_TRUE(client.closed_by_peer());

    // The server is back to accepting.
    EXPECT_EQ(unix_call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>()).SerializeAsString(),
              wire::GENERIC_RESPONSE_SUCCESS);
}

TEST_F(UnixSocketServerTest, LengthByteZeroAfterARequestClosesAfterItsReply) {
    auto client = FramedClient::unix_socket();
    // Both parts arrive in one write. The request ahead of the zero byte must still be answered,
    // so the server may not drop the connection on seeing the zero before it has dealt with what
    // came earlier.
    ASSERT_TRUE(client.send_raw(frame_of(health_update()) + std::string(1, '\0')));
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_SUCCESS);
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(UnixSocketServerTest, PeerClosingInsideAFrameIsNotAnswered) {
    {
        // The inner scope ends the client before the next request is made. While it was connected,
        // the server would not turn to another one.
        auto client = FramedClient::unix_socket();
        // A length of 31 but only ten bytes, then the client goes.
        ASSERT_TRUE(client.send_raw(frame_of(health_update()).substr(0, 11)));
    }
    EXPECT_EQ(unix_call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>()).SerializeAsString(),
              wire::GENERIC_RESPONSE_SUCCESS);
}

TEST_F(UnixSocketServerTest, UnusableRequestIsAnsweredAndTheConnectionStaysOpen) {
    auto client = FramedClient::unix_socket();
    // Three 0xff bytes cannot be parsed as a message: each has its continuation bit set, so the
    // first field tag never ends. The frame around them is sound, so the stream stays in step and
    // the connection can go on, unlike after a zero length.
    ASSERT_TRUE(client.send_frame(wire::bytes({0xff, 0xff, 0xff})));
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_UNKNOWN_TYPE);
    EXPECT_EQ(client.call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>()).SerializeAsString(),
              wire::GENERIC_RESPONSE_SUCCESS);
}

// Bodies above the 128 bytes an older buffer held: padding in a field no request has, with the
// header last, so that a body cut short loses the header and reads as an unknown type.
struct LongBodyCase {
    const char* name;
    size_t body_size;
};

void PrintTo(const LongBodyCase& row, std::ostream* out) {
    *out << row.name;
}

// Tries growing paddings until the whole body has the wanted size: one tag byte, the padding's
// length as a varint, the padding, and the 31-byte request. For 128 the padding is 95, as 1 + 1 +
// 95 + 31 = 128. Some sizes cannot be made: anything below 33, and 161, because the varint grows
// to two bytes between paddings of 127 and 128. Those return an empty string, which the caller's
// size check catches.
std::string padded_health_update(size_t body_size) {
    for (size_t padding = 0; padding < body_size; ++padding) {
        std::string body = wire::bytes({0x7a});  // field 15, length-delimited
        if (padding < 128) {
            body += static_cast<char>(padding);
        } else {
            // From 128 on the length takes two varint bytes, the low seven bits first with the
            // continuation bit set. A body of 200 needs a padding of 166, written as 0xa6 0x01.
            // Two bytes are enough for any size that fits in a frame.
            body += static_cast<char>(0x80 | (padding & 0x7f));
            body += static_cast<char>(padding >> 7);
        }
        body += std::string(padding, 'p') + wire::GENERIC_REQUEST_HEALTH_UPDATE;
        if (body.size() == body_size) {
            return body;
        }
    }
    return "";
}

class UnixSocketLongBody : public UnixSocketServerTest, public ::testing::WithParamInterface<LongBodyCase> {};

TEST_P(UnixSocketLongBody, IsReadWholeAndDispatchedAndTheConnectionStaysUsable) {
    const std::string body = padded_health_update(GetParam().body_size);
    ASSERT_EQ(body.size(), GetParam().body_size);
    // Parses the body locally first, to show that the unknown field is skipped and the header
    // behind it is found. A wrong reply afterwards then points to how the server read the frame.
    Korvane::GenericRequest check;
    ASSERT_TRUE(check.ParseFromString(body));
    ASSERT_EQ(check.header().message_type(), "Korvane.HealthUpdateRequest");

    auto client = FramedClient::unix_socket();
    ASSERT_TRUE(client.send_frame(body));
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_SUCCESS);

    // If part of the long body had been left unread, its next byte would be taken as the length of
    // a new frame and this second request would go wrong.
    EXPECT_EQ(client.call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>()).SerializeAsString(),
              wire::GENERIC_RESPONSE_SUCCESS);
}

// 128 and 129 sit on either side of the old limit, and 255 is the most a length byte can announce.
INSTANTIATE_TEST_SUITE_P(Sizes, UnixSocketLongBody,
                         ::testing::Values(LongBodyCase{"Exactly128", 128}, LongBodyCase{"Just129", 129},
                                           LongBodyCase{"TwoHundred", 200}, LongBodyCase{"LargestLengthByte", 255}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnixSocketServerTest, ClientThatLeavesBeforeItsRepliesDoesNotEndTheDaemon) {
    std::string burst;
    // 400 frames of 32 bytes make 12,800 bytes in each round, so many replies are still due when
    // the client closes without reading any.
    for (int i = 0; i < 400; ++i) {
        burst += frame_of(health_update());
    }
    // Replies are then written to a peer that has gone; that must cost this connection only.
    for (int round = 0; round < 5; ++round) {
        auto client = FramedClient::unix_socket();
        ASSERT_TRUE(client.send_raw(burst));
        client.close();
    }
    EXPECT_EQ(unix_call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>()).SerializeAsString(),
              wire::GENERIC_RESPONSE_SUCCESS);
}

TEST_F(UnixSocketServerTest, OneClientAtATime) {
    auto first = FramedClient::unix_socket();
    ASSERT_EQ(first.call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>()).SerializeAsString(),
              wire::GENERIC_RESPONSE_SUCCESS);

    // The second client waits in the backlog while the first one is connected.
    auto second = FramedClient::unix_socket();
    // The kernel completes the connect and buffers this frame although the server has not accepted
    // the connection yet, so sending succeeds and only the reply is held back.
    ASSERT_TRUE(second.send_frame(health_update()));
    EXPECT_FALSE(second.read_frame(300).has_value());

    first.close();
    // Nothing is sent again: the reply belongs to the frame that has been waiting since before the
    // first client closed.
    const auto reply = second.read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_SUCCESS);
}

// ---- start-up of the socket -----------------------------------------------------------------

namespace {

// Gives 0 when the path cannot be examined, so the caller must rule out 0 before using the value
// as the identity of a file.
ino_t inode_at(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 ? info.st_ino : 0;
}

// Binding creates the socket file, and closing the descriptor does not remove it, so a caller that
// closes the result leaves behind a socket nobody listens on. The path must not exist beforehand,
// or bind fails and -1 is returned. On success the caller owns the descriptor.
int bound_unix_socket(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Leftover { REGULAR_FILE, DEAD_SOCKET };

struct LeftoverCase {
    const char* name;
    Leftover kind;
};

void PrintTo(const LeftoverCase& row, std::ostream* out) {
    *out << row.name;
}

// Not derived from UnixSocketServerTest, whose set-up would start the daemon before the leftover
// could be put in place.
class UnixSocketLeftover : public ::testing::TestWithParam<LeftoverCase> {};

}  // namespace

TEST_P(UnixSocketLeftover, IsReplacedByTheServersSocket) {
    int old_fd = -1;
    switch (GetParam().kind) {
        case Leftover::REGULAR_FILE:
            // The temporary stream is destroyed at the end of this statement, so the file is
            // written and closed before the daemon starts.
            std::ofstream(SOCKET_PATH) << "left over";
            break;
        case Leftover::DEAD_SOCKET:
            old_fd = bound_unix_socket(SOCKET_PATH);
            ASSERT_GE(old_fd, 0);
            ::close(old_fd);
            old_fd = -1;
            break;
    }
    // Remembered before the daemon starts, because a changed inode is the sign that the file was
    // replaced and not merely reused. A value of 0 would mean that the leftover was never created.
    const ino_t old_inode = inode_at(SOCKET_PATH);
    ASSERT_NE(old_inode, 0u);

    start_daemon({true, false, false});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls because the file may change a little after the start. The five-second bound turns a
    // leftover that stays in place into a failed assertion instead of an endless wait.
    while (inode_at(SOCKET_PATH) == old_inode && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(inode_at(SOCKET_PATH), old_inode) << "the leftover was not replaced";

    struct stat info {};
    ASSERT_EQ(::stat(SOCKET_PATH, &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(unix_call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>()).SerializeAsString(),
              wire::GENERIC_RESPONSE_SUCCESS);
    if (old_fd >= 0) {
        ::close(old_fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnixSocketLeftover,
                         ::testing::Values(LeftoverCase{"RegularFile", Leftover::REGULAR_FILE},
                                           LeftoverCase{"SocketOfAnEarlierRun", Leftover::DEAD_SOCKET}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST, because the umask has to be set before the daemon starts. It belongs to the whole
// process and is inherited by children, so it is put back right after the start to keep it from
// affecting files made later.
TEST(UnixSocketMode, EveryLocalUserMayConnectWhateverTheUmask) {
    // A restrictive umask must not narrow the socket's mode.
    const mode_t previous = ::umask(077);
    start_daemon({true, false, false});
    ::umask(previous);

    struct stat info {};
    ASSERT_EQ(::stat(SOCKET_PATH, &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // A umask of 077 would cut a mode of 0777 down to 0700, and on Linux connecting needs write
    // permission on the socket file. The mask 07777 also takes in the set-id and sticky bits, so
    // those must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0777u);
}
