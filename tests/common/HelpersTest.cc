/*
 * Pins down the small text, time and UDP socket helpers with tables of inputs and expected
 * results. The text and time tests are mostly plain calls, but two fixtures guard state that
 * belongs to the whole process: one swaps the TZ variable and puts it back, the other closes the
 * sockets a test opened and resets the receive buffer size. The socket tests ask for port 0 and
 * let the kernel choose, so they need no fixed port to be free.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/SocketHelpers.h"
#include "common/TextHelpers.h"
#include "common/TimeHelpers.h"

namespace {

using Pieces = std::vector<std::string>;

TEST(MakeStringTest, CopiesTextAndRefusesNull) {
    EXPECT_EQ(MakeString("Transport"), "Transport");
    EXPECT_EQ(MakeString(""), "");
    // Null must end in an exception and not pass for an empty string, so a caller that may hold
    // null has to check first.
    EXPECT_THROW(MakeString(nullptr), std::logic_error);
}

struct SplitCase {
    const char* text;
    size_t offset;
    Pieces expected;
};

TEST(SplitTest, PiecesBetweenSeparators) {
    // Empty pieces are kept, so n separators give n + 1 pieces: "a,,b," has three and yields four.
    // The empty text is the exception and yields none. An offset at the end or beyond it, such as
    // 2 or 9 in "ab", yields one empty piece.
    const SplitCase cases[] = {
        {"dumprtp", 0, {"dumprtp"}},
        {"x,", 0, {"x", ""}},
        {"a,,b,", 0, {"a", "", "b", ""}},
        {",", 0, {"", ""}},
        {"", 0, {}},
        {"skip,a", 5, {"a"}},
        {"ab", 2, {""}},
        {"ab", 9, {""}},
    };
    for (const SplitCase& c : cases) {
        Pieces pieces;
        Split(c.text, pieces, ',', c.offset);
        EXPECT_EQ(pieces, c.expected) << "'" << c.text << "' from " << c.offset;
    }
}

TEST(SplitTest, AppendsToWhatTheVectorHolds) {
    Pieces pieces{"kept"};
    // Split does not clear the vector, so a caller that reuses one must do so itself. The leading
    // slash accounts for the empty piece after "kept".
    Split("/out/a", pieces, '/');
    EXPECT_EQ(pieces, (Pieces{"kept", "", "out", "a"}));
}

TEST(SplitAtFirstTest, TwoPartsAlways) {
    const std::pair<const char*, Pieces> cases[] = {
        {"Transport", {"Transport", ""}}, {"a:b:c", {"a", "b:c"}}, {":x", {"", "x"}}, {"x:", {"x", ""}}, {"", {"", ""}},
    };
    for (const auto& [text, expected] : cases) {
        // The second part is empty both for "Transport" and for "x:", so the result alone cannot
        // tell whether the separator was there.
        const auto [before, after] = SplitAtFirst(text, ':');
        EXPECT_EQ((Pieces{std::string(before), std::string(after)}), expected) << text;
    }
}

TEST(MakeDeviceUrlTest, KeepsSchemesAndPrefixesPaths) {
    const std::tuple<const char*, const char*> cases[] = {
        {"rtsp://10.0.0.2/x", "rtsp://10.0.0.2/x"},
        {"rtp://239.1.1.1:5000", "rtp://239.1.1.1:5000"},
        {"/tarn-cgi/mjpg/video.cgi", "http://10.0.0.1/tarn-cgi/mjpg/video.cgi"},
        {"/ab:c", "/ab:c"},  // colon at index 4 reads as a scheme
        {"/a:", "http://10.0.0.1/a:"},
        {"", "http://10.0.0.1"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(MakeDeviceUrl("10.0.0.1", path), expected) << path;
}

TEST(FormatAddressTest, FirstOctetIsLowestAddressedByte) {
    uint32_t address;
    // inet_pton puts 192 at the lowest address on any machine. Formatting by numeric value instead
    // of by byte position would start with 254 on a little-endian host.
    ASSERT_EQ(inet_pton(AF_INET, "192.168.0.254", &address), 1);
    EXPECT_EQ(FormatAddress(address), "192.168.0.254");
    EXPECT_EQ(FormatAddress(0xffffffffu), "255.255.255.255");
}

TEST(DiffTimespecTest, BorrowsAndGoesNegative) {
    struct Case {
        timespec earlier, later;
        int64_t seconds, nanoseconds, milliseconds;
    };
    // The nanoseconds stay within 0 to 999999999 and the seconds carry the sign. From 5.9 s to 7.1
    // s is 2 s less 800000000 ns, which borrows to 1 s and 200000000 ns. The reverse, -1.2 s, is
    // held as -2 s plus 800000000 ns and still gives -1200 ms.
    const Case cases[] = {
        {{5, 900000000}, {7, 100000000}, 1, 200000000, 1200},
        {{7, 100000000}, {7, 100000000}, 0, 0, 0},
        {{1, 0}, {3, 999999999}, 2, 999999999, 2999},
        {{7, 100000000}, {5, 900000000}, -2, 800000000, -1200},
    };
    for (const Case& c : cases) {
        TimespecDiff diff = DiffTimespec(c.earlier, c.later);
        EXPECT_EQ(diff.seconds, c.seconds);
        EXPECT_EQ(diff.nanoseconds, c.nanoseconds);
        EXPECT_EQ(diff.Milliseconds(), c.milliseconds);
    }
    EXPECT_DOUBLE_EQ(DiffTimespec({0, 0}, {0, 1500000}).FractionalMilliseconds(), 1.5);
}

TEST(MicrosecondsTest, BetweenRoundsDownAndRoundTrips) {
    struct Case {
        timespec earlier, later;
        int64_t micros;
    };
    // In the third case the difference is -999999500 ns, that is -1 s plus 500 ns. The 500 ns hold
    // no whole microsecond, which leaves -1000000.
    const Case cases[] = {
        {{5, 900000000}, {7, 100000000}, 1200000},
        {{0, 1000}, {1, 500}, 999999},    // 999999.5: down, with a borrow
        {{1, 500}, {0, 1000}, -1000000},  // -999999.5: down, not towards zero
        {{3, 7}, {3, 7}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(MicrosecondsBetween(c.earlier, c.later), c.micros);
    // The values sit on both sides of a full second, where the carry happens, and just past a day:
    // 86400000001 does not fit in 32 bits.
    for (uint64_t us : {uint64_t(0), uint64_t(999999), uint64_t(1000000), uint64_t(86400) * 1000000 + 1}) {
        EXPECT_EQ(ToMicroseconds(FromMicroseconds(us)), us);
        // NotLater holding in both directions means the two times are equal, so adding to zero
        // must land on the same time as the direct conversion.
        EXPECT_TRUE(NotLater(FromMicroseconds(us), AddMicroseconds({0, 0}, us)));
        EXPECT_TRUE(NotLater(AddMicroseconds({0, 0}, us), FromMicroseconds(us)));
    }
    EXPECT_EQ(ToMicroseconds({2, 999999}), 2000999u);  // the nanoseconds below a microsecond dropped
    EXPECT_TRUE(IsZero({0, 0}));
    EXPECT_FALSE(IsZero({0, 1}));
    EXPECT_FALSE(IsZero({1, 0}));
}

TEST(TrimTest, BlanksAtBothEndsOnly) {
    struct Case {
        std::string_view text, trimmed, front;
    };
    const Case cases[] = {
        {"", "", ""}, {" \t\r\n", "", ""}, {"  a b \r\n", "a b", "a b \r\n"}, {"\tx", "x", "x"}, {"x", "x", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Trim(c.text), c.trimmed) << "[" << c.text << "]";
        EXPECT_EQ(TrimFront(c.text), c.front) << "[" << c.text << "]";
    }
    // Only the outer space in front goes: the '\r' after it is not in the given set and stops the
    // trimming. The '\r' at the end likewise shields the space before it.
    EXPECT_EQ(Trim(" \r auth \r", " \t"), "\r auth \r");  // only the blanks named
}

TEST(IgnoringCaseTest, AsciiLettersOnly) {
    EXPECT_TRUE(EqualsIgnoringCase("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(EqualsIgnoringCase("CSeq", "CSeq:"));
    EXPECT_FALSE(EqualsIgnoringCase("[", "{"));  // 0x5b and 0x7b differ by the case bit, not by case
    // These bytes also differ by 0x20 only, but they lie outside ASCII and have to match exactly.
    EXPECT_FALSE(EqualsIgnoringCase("\xc4", "\xe4"));
    EXPECT_TRUE(StartsWithIgnoringCase("Multipart/x-mixed-replace", "multipart/"));
    EXPECT_TRUE(StartsWithIgnoringCase("abc", ""));
    // A prefix longer than the text is a plain mismatch, while the empty prefix above matches.
    EXPECT_FALSE(StartsWithIgnoringCase("multi", "multipart/"));
    EXPECT_EQ(Lower('Z'), 'z');
    // '@' is 0x40, directly below 'A', and so checks the lower edge of the range.
    EXPECT_EQ(Lower('@'), '@');
}

// Fixes the zone to UTC, since the expected texts would otherwise depend on the machine. Each
// change of TZ is followed by tzset, which makes the C library take it up.
class FormatLocalTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // The text is copied because setenv may invalidate what getenv returned. The flag is kept
        // as well, since an unset TZ and an empty one are different settings to restore.
        if (tz != nullptr) savedTz = tz;
        hadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz) {
            setenv("TZ", savedTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::string savedTz;
    bool hadTz = false;
};

TEST_F(FormatLocalTimeTest, MillisecondsAndTruncation) {
    const timespec ts{1594040709, 42999999};  // 2020-07-06 13:05:09 UTC
    struct Case {
        size_t size;
        int status;
        const char* text;
    };
    // The full text has 23 characters and needs 24 bytes with its terminator. Sizes 23 and 20
    // return -2 with a shortened but terminated text; at 19 the seconds no longer fit and the
    // result is -1. The 42999999 ns are cut to 042, not rounded to 043.
    const Case cases[] = {
        {64, 0, "2020-07-06 13:05:09.042"},
        {24, 0, "2020-07-06 13:05:09.042"},
        {23, -2, "2020-07-06 13:05:09.04"},
        {20, -2, "2020-07-06 13:05:09"},
        {19, -1, nullptr},
        {0, -1, nullptr},
    };
    for (const Case& c : cases) {
        char buffer[64];
        EXPECT_EQ(FormatLocalTime(buffer, c.size, ts), c.status) << c.size;
        // After -1 the buffer is not looked at: with size 0 nothing may be written, so it can
        // still be uninitialised.
        if (c.text != nullptr) {
            EXPECT_STREQ(buffer, c.text) << c.size;
        }
    }
}

class OpenUdpSocketTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (int fd : fds) close(fd);
        // The size is a setting shared by later sockets, so it is reset to keep one test from
        // changing the sockets of the next.
        SetReceiveBufferSize(0);
    }
    int Open(uint16_t port, const char* address, bool reuse) {
        int fd = OpenUdpSocket(port, address, reuse);
        // Only descriptors that opened are recorded. TearDown owns them, so a test must not close
        // one itself.
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    // Asks the kernel what was really bound, which is the only way to learn the port after asking
    // for 0. Address and port come back in network byte order.
    static sockaddr_in Bound(int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return address;
    }
    std::vector<int> fds;
};

TEST_F(OpenUdpSocketTest, BindsNonBlockingOnLoopback) {
    int fd = Open(0, "127.0.0.1", false);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    sockaddr_in bound = Bound(fd);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(bound.sin_port, 0);
}

TEST_F(OpenUdpSocketTest, AnyAddressForNullEmptyAndZeros) {
    for (const char* address : {static_cast<const char*>(nullptr), "", "0.0.0.0"}) {
        int fd = Open(0, address, false);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Bound(fd).sin_addr.s_addr, htonl(INADDR_ANY));
    }
}

TEST_F(OpenUdpSocketTest, ReuseLetsASecondSocketShareThePort) {
    int first = Open(0, "127.0.0.1", true);
    ASSERT_GE(first, 0);
    uint16_t port = ntohs(Bound(first).sin_port);
    EXPECT_GE(Open(port, "127.0.0.1", true), 0);
    // Sharing needs the consent of the newcomer too: without reuse it is refused, although the
    // sockets already on the port allow it.
    EXPECT_EQ(Open(port, "127.0.0.1", false), -1);
}

TEST_F(OpenUdpSocketTest, UnusableAddressFails) { EXPECT_EQ(Open(0, "not-an-address", false), -1); }

TEST_F(OpenUdpSocketTest, ReceiveBufferSizeAppliesToLaterSockets) {
    int defaultFd = Open(0, "127.0.0.1", false);
    ASSERT_GE(defaultFd, 0);
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(defaultFd, SOL_SOCKET, SO_RCVBUF, &size, &length);

    // Linux doubles what is asked for; a value clearly apart from the default shows it took.
    int wanted = size == 8192 ? 16384 : 8192;
    SetReceiveBufferSize(wanted);
    EXPECT_EQ(ReceiveBufferSize(), wanted);
    int fd = Open(0, "127.0.0.1", false);
    ASSERT_GE(fd, 0);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
    EXPECT_EQ(size, 2 * wanted);
}

}  // namespace
