#include "rtp/RtpH264Parser.h"

#include "rtp/VideoFrameH26x.h"

namespace {

std::span<const uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

RtpH264Parser::RtpH264Parser(int32_t payloadType, uint32_t clockRate, std::string firstParameterSet,
                             std::vector<std::string> moreParameterSets)
    : RtpParser(payloadType, clockRate),
      firstParameterSet(std::move(firstParameterSet)),
      moreParameterSets(std::move(moreParameterSets)) {}

void RtpH264Parser::Restart() { insertParameterSets = true; }

void RtpH264Parser::Reset() {
    RtpParser::Reset();
    insertParameterSets = true;
}

std::unique_ptr<MediaFrame> RtpH264Parser::NewFrame(const timespec* captureTime) {
    auto frame = std::make_unique<VideoFrameH26x>(kFrameCapacity, captureTime);
    if (insertParameterSets) {
        // A decoder joining at this frame needs the parameter sets; empty ones add nothing.
        frame->Append(AsBytes(firstParameterSet));
        for (const auto& set : moreParameterSets) frame->Append(AsBytes(set));
        insertParameterSets = false;
    }
    return frame;
}
