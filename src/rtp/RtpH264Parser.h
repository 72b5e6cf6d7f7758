#pragma once

#include <string>
#include <vector>

#include "rtp/RtpParser.h"

/// Depacketizer of H.264 (and, by the same rules, H.265) RTP streams into access units that
/// start with the parameter sets of the session description after every PLAY.
class RtpH264Parser : public RtpParser {
public:
    /// The parameter sets are the decoded "sprop-parameter-sets" entries (SPS first, then PPS).
    RtpH264Parser(int32_t payloadType, uint32_t clockRate, std::string firstParameterSet,
                  std::vector<std::string> moreParameterSets);

    void Restart() override;
    void Reset() override;
    std::unique_ptr<MediaFrame> NewFrame(const timespec* captureTime) override;

    bool InsertsParameterSets() const { return insertParameterSets; }

private:
    std::string firstParameterSet;
    std::vector<std::string> moreParameterSets;
    bool insertParameterSets = true;
};
