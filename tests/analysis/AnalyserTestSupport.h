#pragma once

// What the analyser tests share: a session with a payload-type table on a network thread that
// never runs, a fixed wall clock, and output captured byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "analysis/CapturedOutput.h"
#include "eventloop/NetworkThread.h"
#include "rtp/RtpFixtures.h"
#include "rtp/RtpPacket.h"
#include "rtp/RtpPayloadTable.h"
#include "session/SdpDescription.h"
#include "support/FakeSession.h"

namespace analysis_test {

using rtp_test::Bytes;
using rtp_test::MakeRtp;
using rtp_test::PacketFields;

/// A session that dispatches packets through its own payload-type table, as the RTSP session does.
class TableSession : public FakeSession {
public:
    TableSession(NetworkThread* thread, std::string url) : FakeSession(thread, std::move(url)) {
        payloadTable = &table;
    }
    /// Takes `sdp` as the answer to DESCRIBE.
    void Describe(std::string_view sdp) { description = SdpDescription::Parse(sdp); }
    /// False when no parser took the packet.
    bool Deliver(const Bytes& packet) {
        auto descriptor = BuildRtpPacket(packet);
        return descriptor && table.DispatchPacket(*descriptor);
    }
    RtpPayloadTable table;
};

/// 2020-07-06 13:05:09.042 in UTC.
inline timespec FixedWallClock() { return timespec{1594040709, 42000000}; }
inline constexpr const char* kFixedTimeText = "2020-07-06 13:05:09.042";

class AnalyserTest : public ::testing::Test {
protected:
    explicit AnalyserTest(std::string url = "rtsp://127.0.0.1/tarn-media/media.amp")
        : session(&thread, std::move(url)) {
        UseUtc();
    }

    NetworkThread thread;
    TableSession session;
    CapturedOutput out;
};

}  // namespace analysis_test
