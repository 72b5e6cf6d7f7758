// RTP packets of a described session through the payload-type table into the media parsers
// that the description asks for (H.264, H.265, JPEG, audio) and into the four analysers.
//
// Input: u16 length and the DESCRIBE body, then one record per packet:
//   u16 length, u8 milliseconds since the previous packet, `length` bytes of RTP packet.
// A length of 0xFFFF is a new PLAY instead: the parsers start afresh as the session has them.
// Lengths are big-endian; a record cut short by the end of the input is delivered as it is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FrameRecorder.h"
#include "FuzzInput.h"
#include "FuzzSession.h"
#include "ManualClock.h"
#include "MemoryStream.h"
#include "analysis/AnalyserHeaders.h"
#include "analysis/BitrateMonitorParser.h"
#include "analysis/BitrateReporter.h"
#include "analysis/NALDumpParser.h"
#include "analysis/RtpDumpParser.h"
#include "analysis/RtpSequenceNumberAlarmParser.h"
#include "eventloop/NetworkThread.h"
#include "media/MediaParserFactory.h"
#include "rtp/RtpPacket.h"
#include "rtp/RtpParser.h"

namespace {

constexpr uint16_t kNewPlay = 0xFFFF;
// Media parsers made from one description; a camera describes one or two medias.
constexpr size_t kMaxMediaParsers = 8;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One reference for the whole run, so that each input's network thread does not set
    // libcurl up and tear it down again.
    curl_global_init(CURL_GLOBAL_ALL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    MemoryStream out;
    ManualClock clock;
    auto now = [&clock] { return clock.Now(); };

    NetworkThread thread;
    FuzzSession session(&thread);
    session.Describe(FuzzInput::Text(input.Bytes(input.U16())));

    FrameRecorder recorder(out.Stream(), false);
    rtp_debug::BitrateReporter reporter(out.Stream(), now);
    reporter.Start(nullptr);

    std::vector<std::unique_ptr<RtpParser>> parsers;
    for (const auto& media : session.Description()->medias) {
        if (parsers.size() == kMaxMediaParsers) break;
        if (auto parser = MakeMediaParser(*media)) parsers.push_back(std::move(parser));
    }
    rtp_debug::AnalyserHeaders headers;
    rtp_debug::AnalyserHeaders::PrintRtpDump(out.Stream());
    headers.PrintSequenceAlarm(out.Stream());
    headers.PrintNalDump(out.Stream());
    parsers.push_back(std::make_unique<rtp_debug::RtpDumpParser>(out.Stream(), now));
    parsers.push_back(std::make_unique<rtp_debug::RtpSequenceNumberAlarmParser>(out.Stream(), now));
    parsers.push_back(std::make_unique<rtp_debug::NALDumpParser>(out.Stream()));
    parsers.push_back(std::make_unique<rtp_debug::BitrateMonitorParser>(
        out.Stream(), [&reporter](NetworkThread*) { return &reporter; }));
    for (auto& parser : parsers) {
        parser->owner = &recorder;
        parser->SetClock(now);
        parser->Attach(&session);
    }

    while (input.Remaining() > 0) {
        const uint16_t length = input.U16();
        if (length == kNewPlay) {
            for (const auto& parser : parsers) {
                session.table.ResetParsers(parser->PayloadType());
                parser->Restart();
            }
            continue;
        }
        clock.AdvanceMs(input.U8());
        // Copied so that AddressSanitizer sees the packet's own end, as a receive buffer has it.
        const auto bytes = input.Bytes(length);
        const std::vector<uint8_t> packet(bytes.begin(), bytes.end());
        auto descriptor = BuildRtpPacket(packet);
        if (descriptor) session.table.DispatchPacket(*descriptor);
    }
    reporter.Report();

    for (auto& parser : parsers) parser->Detach(&session);
    return 0;
}
