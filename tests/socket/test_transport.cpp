// The transport every program shares: reads and writes bounded by a deadline, the frame codec,
// connecting, and the owned descriptor, on socket pairs and a local socket of the test's own.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "communication/FrameCodec.h"
#include "communication/OwnedFd.h"
#include "communication/StreamConnect.h"
#include "communication/StreamIo.h"

namespace {

using transport::Clock;
using transport::IoResult;
using transport::OwnedFd;

// Bounds the waits that are expected to run out. Each test that reaches this limit pays it in full
// as running time, while a wait meant to succeed uses NO_DEADLINE instead, so a slow machine
// cannot fail it.
constexpr auto SHORT_LIMIT = std::chrono::milliseconds(50);

// F_GETFD only reads the descriptor's flags, so it probes without side effects: it fails with
// EBADF once the number is closed. A number that has been reused would count as open, so nothing
// may open a descriptor between the close and this check.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// A connected pair with no server behind it. The code under test works on near, while the test
// plays the peer on far, by sending, staying silent or resetting it to hang up. Both ends close
// with the pair.
struct SocketPair {
    SocketPair() {
        int fds[2];
        // EXPECT and not ASSERT, because ASSERT returns from the enclosing function with a value,
        // which a constructor does not allow.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        near.reset(fds[0]);
        far.reset(fds[1]);
    }
    // The ASSERT leaves only this helper, so a short send is recorded as a failure but the calling
    // test runs on. An empty string sends nothing, and the expected count is then 0.
    void far_sends(const std::string& bytes) const {
        ASSERT_EQ(::send(far.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    OwnedFd near;
    OwnedFd far;
};

// The letters repeat every 26 bytes, so body_of(28) ends in "ab". Neighbouring bytes differ, which
// makes a dropped, doubled or swapped byte show up in a comparison, as a body of one repeated
// letter would not.
std::string body_of(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    return body;
}

TEST(OwnedFd, ClosesOnceWhenItsLastOwnerGoes) {
    SocketPair pair;
    // release() gives up ownership, so the pair's destructor does not close this number too and
    // the three owners below are alone responsible for it.
    const int fd = pair.near.release();
    {
        OwnedFd first(fd);
        OwnedFd second(std::move(first));
        // Reading the moved-from object is deliberate: it must have given the descriptor up, or
        // its destructor would close it a second time.
        EXPECT_FALSE(first.valid());
        OwnedFd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), fd);
        // Both moves, by construction and by assignment, must pass the descriptor on without
        // closing it. Only the end of this scope, where third is destroyed, may do that.
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

// --- The codec -----------------------------------------------------------------------------

TEST(FrameCodec, AFrameIsItsLengthByteThenItsBody) {
    EXPECT_EQ(transport::frame_of(""), std::string(1, '\0'));
    // The literal is split because a hex escape takes every hex digit that follows: "\x03abc" in
    // one piece would be read as a single oversized escape. The same split recurs wherever a
    // length byte precedes such letters.
    EXPECT_EQ(transport::frame_of("abc"), std::string("\x03"
                                                      "abc"));
    const std::string largest = transport::frame_of(body_of(transport::MAX_FRAME_BODY));
    // Where char is signed, the byte 0xff compares as -1, so it is cast before being compared with
    // 255. The whole frame is then 1 + 255 = 256 bytes.
    EXPECT_EQ(static_cast<uint8_t>(largest[0]), 255);
    EXPECT_EQ(largest.size(), 256u);
}

TEST(FrameCodec, ABodyNoLengthByteCanAnnounceIsRefused) {
    // One byte counts to 255. A body of 256 would wrap to a length of 0 and its bytes would be
    // read as further frames, so the codec has to throw and not truncate.
    EXPECT_THROW(transport::frame_of(body_of(transport::MAX_FRAME_BODY + 1)), std::length_error);
}

// received is what has arrived so far, and missing is how many more bytes a reader may ask for
// without reading into the next frame.
struct MissingCase {
    const char* name;
    std::string received;
    size_t missing;
};

class FrameBytesMissing : public ::testing::TestWithParam<MissingCase> {};

// With nothing received the answer is 1, the length byte, since the body's size is not known yet.
// After that it is the announced length less the body bytes present: a length of 3 with "ab"
// leaves 1. Bytes of a following frame do not count, so "\x01" "a\x05" gives 0.
TEST_P(FrameBytesMissing, CountsToTheFramesEndOnly) {
    EXPECT_EQ(transport::frame_bytes_missing(GetParam().received), GetParam().missing);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameBytesMissing,
                         ::testing::Values(MissingCase{"nothing_yet", "", 1},
                                           MissingCase{"empty_frame", std::string(1, '\0'), 0},
                                           MissingCase{"length_byte_only", "\x03", 3},
                                           MissingCase{"part_of_the_body",
                                                       "\x03"
                                                       "ab",
                                                       1},
                                           MissingCase{"whole",
                                                       "\x03"
                                                       "abc",
                                                       0},
                                           MissingCase{"largest_length_byte", "\xff", 255},
                                           MissingCase{"next_frame_begun",
                                                       "\x01"
                                                       "a\x05",
                                                       0}),
                         [](const auto& info) { return info.param.name; });

TEST(FrameCodec, SplitsAStreamIntoWholeFramesAndWhatIsLeft) {
    const std::string stream = transport::frame_of("one") + transport::frame_of("") + transport::frame_of("three");
    const auto split = transport::split_frames(stream +
                                               "\x04"
                                               "ab");
    // The empty frame in the middle must come out as an empty body and not be skipped or end the
    // split. The tail announces 4 bytes but holds 2, so with its length byte 3 bytes are left
    // over.
    EXPECT_EQ(split.bodies, (std::vector<std::string>{"one", "", "three"}));
    EXPECT_EQ(split.incomplete_bytes, 3u);
}

// --- Reading and writing -------------------------------------------------------------------

TEST(StreamIo, AFrameInManyTinyWritesIsReadWhole) {
    SocketPair pair;
    const std::string frame = transport::frame_of(body_of(200));
    // The writer needs its own thread because read_frame blocks here until the frame is complete.
    // It sends 201 single bytes with pauses, so the reader has to put the frame together from many
    // short reads.
    std::thread writer([&] {
        for (const char byte : frame) {
            ASSERT_EQ(::send(pair.far.get(), &byte, 1, 0), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::string body;
    EXPECT_EQ(transport::read_frame(pair.near.get(), body, transport::NO_DEADLINE, Clock::duration::max()),
              IoResult::DONE);
    writer.join();
    EXPECT_EQ(body, body_of(200));
}

TEST(StreamIo, WithoutWaitingEachByteThatArrivedIsKeptUntilTheFrameIsWhole) {
    SocketPair pair;
    const std::string frame = transport::frame_of(body_of(5));
    std::string received;
    // With a body of 5 the frame has 6 bytes. The first pass asks for 1 byte, the length, and is
    // done. The second asks for 5 and finds 1, so it times out but keeps that byte; the requests
    // then shrink to 4, 3 and 2. The sixth asks for 1 and is done.
    for (size_t sent = 1; sent <= frame.size(); ++sent) {
        pair.far_sends(frame.substr(sent - 1, 1));
        const size_t missing = transport::frame_bytes_missing(received);
        const IoResult result = transport::read_exactly(pair.near.get(), received, missing, transport::NO_WAIT);
        EXPECT_EQ(result, sent == frame.size() || sent == 1 ? IoResult::DONE : IoResult::TIMED_OUT) << sent;
        EXPECT_EQ(received, frame.substr(0, sent));
    }
    EXPECT_EQ(transport::frame_bytes_missing(received), 0u);
}

// Each row stops at a different point: before the length byte, right after it, or 3 bytes into an
// announced body of 10.
struct StallCase {
    const char* name;
    std::string sent_before_stall;
};

class StalledPeer : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledPeer, TheDeadlinePassesWithTheFrameUnread) {
    SocketPair pair;
    pair.far_sends(GetParam().sent_before_stall);
    std::string body;
    // Both time arguments are short, so the wait is bounded wherever in the frame the peer stalls.
    EXPECT_EQ(transport::read_frame(pair.near.get(), body, transport::deadline_in(SHORT_LIMIT), SHORT_LIMIT),
              IoResult::TIMED_OUT);
}

TEST_P(StalledPeer, ThePeerClosingMidFrameEndsTheRead) {
    SocketPair pair;
    pair.far_sends(GetParam().sent_before_stall);
    pair.far.reset();
    std::string body;
    // No time limit is set, so the only thing that can end this read is the end of the stream. The
    // bytes sent before the close are still delivered first.
    EXPECT_EQ(transport::read_frame(pair.near.get(), body, transport::NO_DEADLINE, Clock::duration::max()),
              IoResult::CLOSED);
}

INSTANTIATE_TEST_SUITE_P(Frames, StalledPeer,
                         ::testing::Values(StallCase{"nothing_sent", ""}, StallCase{"length_byte_only", "\x0a"},
                                           StallCase{"part_of_the_body",
                                                     "\x0a"
                                                     "abc"}),
                         [](const auto& info) { return info.param.name; });

TEST(StreamIo, AReaderThatTakesNothingLetsTheWriteTimeOut) {
    SocketPair pair;
    // 8 << 20 is 8 MiB. Nobody reads from far, so the kernel's buffers fill up and the rest of the
    // write has to wait until the deadline.
    const std::string more_than_the_buffers_hold(8 << 20, 'x');
    EXPECT_EQ(transport::write_all(pair.near.get(), more_than_the_buffers_hold, transport::deadline_in(SHORT_LIMIT)),
              IoResult::TIMED_OUT);
}

TEST(StreamIo, WritingToAPeerThatHasGoneFailsWithoutASignal) {
    SocketPair pair;
    pair.far.reset();
    // SIGPIPE would end this test's process.
    EXPECT_EQ(transport::write_all(pair.near.get(), "abc", transport::NO_DEADLINE), IoResult::FAILED);
    // errno is checked straight after the write, before another call can overwrite it. EPIPE shows
    // that the write failed because the peer was gone.
    EXPECT_EQ(errno, EPIPE);
}

// --- Signals -------------------------------------------------------------------------------

std::atomic<int> interrupt_checks{0};
// Kept at namespace scope because count_and_decide takes no arguments, and atomic because the
// test's thread writes it while the reader's thread reads it. SetUp does not reset it, so each
// test sets it before it starts reading.
std::atomic<bool> stop_on_signal{false};

// Runs on the reader's thread. It counts before it answers, so a count above zero tells the test
// that a signal did interrupt a wait. True ends the read and false resumes it.
bool count_and_decide() {
    ++interrupt_checks;
    return stop_on_signal.load();
}

// Must exist although it does nothing: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt the wait.
void on_signal(int) {}

/// A reader blocked in read_frame on its own thread, with count_and_decide as its interrupt
/// check, and SIGUSR1 caught without SA_RESTART so that it interrupts the reader's wait.
class SignalledReader : public ::testing::Test {
protected:
    void SetUp() override {
        // Zeroing the structure leaves sa_flags at 0, which is what keeps SA_RESTART off.
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
        interrupt_checks = 0;
    }

    void start_reading() {
        reader = std::thread([this] {
            // result and body are plain members written by this thread, so a test may read them
            // only after join(). done is set last and is atomic, because signal_until_checked
            // polls it while the thread runs.
            result = transport::read_frame(pair.near.get(), body, transport::NO_DEADLINE, Clock::duration::max(),
                                           count_and_decide);
            done = true;
        });
    }

    /// Signals the reader until its interrupt check has been asked (or it has ended): a
    /// signal that comes before it waits is lost, the next one is not.
    void signal_until_checked() {
        // Checking done as well keeps the loop from spinning forever if the read ends without
        // asking. The thread must not have been joined yet, since its handle is used for each
        // signal.
        while (interrupt_checks == 0 && !done) {
            ::pthread_kill(reader.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    SocketPair pair;
    std::thread reader;
    std::atomic<bool> done{false};
    IoResult result = IoResult::FAILED;
    std::string body;
};

TEST_F(SignalledReader, ASignalTheCheckLetsPassIsRetried) {
    stop_on_signal = false;
    start_reading();
    signal_until_checked();
    // The frame is sent only after the check has been asked, so the read can succeed only if it
    // went back to waiting after the signal.
    pair.far_sends(transport::frame_of("after the signal"));
    reader.join();
    EXPECT_GE(interrupt_checks.load(), 1);
    EXPECT_EQ(result, IoResult::DONE);
    EXPECT_EQ(body, "after the signal");
}

TEST_F(SignalledReader, ASignalTheCheckStopsForEndsTheWaitAsInterrupted) {
    stop_on_signal = true;
    // Sent before the reader starts, so the two body bytes are already there and the reader blocks
    // for the other three of the announced 5. What had arrived must still be in body after the
    // interruption.
    pair.far_sends(
        "\x05"
        "ab");
    start_reading();
    signal_until_checked();
    reader.join();
    EXPECT_EQ(result, IoResult::INTERRUPTED);
    EXPECT_EQ(body, "ab");
}

// --- Connecting ----------------------------------------------------------------------------

constexpr const char* TEST_SOCKET = "/tmp/korvane_transport_test";

// Returns a bound and listening socket that the caller owns. The file from an earlier call
// outlives its descriptor and would make bind fail, hence the unlink first. The zeroed address and
// the length of one less than the array keep the path terminated.
OwnedFd listening_socket(int backlog) {
    OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, TEST_SOCKET, sizeof(address.sun_path) - 1);
    ::unlink(TEST_SOCKET);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener.get(), backlog), 0);
    return listener;
}

TEST(StreamConnect, ALocalSocketConnectsBlockingAndCarriesFrames) {
    const OwnedFd listener = listening_socket(1);
    // This works on a single thread because the kernel completes a local connect as soon as the
    // connection is queued, before accept is called.
    auto connected = transport::connect_unix(TEST_SOCKET, transport::NO_DEADLINE);
    ASSERT_EQ(connected.result, transport::Connected::Result::CONNECTED);
    // A socket handed back in non-blocking mode would surprise callers that go on to use it with
    // plain blocking calls.
    EXPECT_EQ(::fcntl(connected.socket.get(), F_GETFL) & O_NONBLOCK, 0);
    const OwnedFd served(::accept(listener.get(), nullptr, nullptr));
    ASSERT_EQ(transport::write_all(connected.socket.get(), transport::frame_of("hello"), transport::NO_DEADLINE),
              IoResult::DONE);
    std::string body;
    EXPECT_EQ(transport::read_frame(served.get(), body, transport::NO_DEADLINE, Clock::duration::max()),
              IoResult::DONE);
    EXPECT_EQ(body, "hello");
}

TEST(StreamConnect, ALocalSocketWhoseQueueStaysFullTimesOut) {
    const OwnedFd listener = listening_socket(0);
    std::vector<OwnedFd> queued;
    auto connected = transport::connect_unix(TEST_SOCKET, transport::deadline_in(SHORT_LIMIT));
    // Nothing is accepted, so connections pile up until one has to wait. How many fit with a
    // backlog of 0 is up to the kernel, so the loop fills the queue instead of assuming a number,
    // and stops at 8 so that it cannot run on.
    while (connected.result == transport::Connected::Result::CONNECTED && queued.size() < 8) {
        queued.push_back(std::move(connected.socket));
        connected = transport::connect_unix(TEST_SOCKET, transport::deadline_in(SHORT_LIMIT));
    }
    EXPECT_EQ(connected.result, transport::Connected::Result::TIMED_OUT);
    EXPECT_FALSE(connected.socket.valid());
}

TEST(StreamConnect, WhyALocalConnectFailedIsKept) {
    auto absent = transport::connect_unix("/tmp/nobody_listens_here", transport::NO_DEADLINE);
    EXPECT_EQ(absent.result, transport::Connected::Result::FAILED);
    EXPECT_EQ(absent.error, ENOENT);
    // The path has 205 characters, more than sun_path holds (108 bytes on Linux). It must be
    // refused, because a shortened path would name a different socket.
    auto too_long = transport::connect_unix("/tmp/" + std::string(200, 'x'), transport::NO_DEADLINE);
    EXPECT_EQ(too_long.result, transport::Connected::Result::FAILED);
    EXPECT_EQ(too_long.error, ENAMETOOLONG);
}

TEST(StreamConnect, ARefusedTcpPortSaysSo) {
    // Relies on nothing listening on port 9 of this machine. Loopback then refuses at once, so the
    // missing deadline does not make the test hang.
    auto refused = transport::connect_tcp("127.0.0.1", "9", transport::NO_DEADLINE);
    EXPECT_EQ(refused.result, transport::Connected::Result::FAILED);
    EXPECT_EQ(refused.error, ECONNREFUSED);
    EXPECT_FALSE(refused.socket.valid());
}

}  // namespace
