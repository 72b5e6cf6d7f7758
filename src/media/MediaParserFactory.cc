/*
 * Chooses an RTP parser for one media of a session description by its codec and gives the caller
 * ownership of it. Payload type and clock rate go to every parser, parameter sets only to the
 * H.264 and H.265 ones. Sets that the description holds in separate fields are joined into one
 * list where a constructor takes them that way.
 */
#include "media/MediaParserFactory.h"

#include <string>
#include <vector>

#include "rtp/RtpAudioParser.h"
#include "rtp/RtpH264Parser.h"
#include "rtp/RtpH265Parser.h"
#include "rtp/RtpH26xDetectingParser.h"
#include "rtp/RtpJpegParser.h"
#include "session/SdpDescription.h"

namespace {

// A decoder needs them in this order: VPS, SPS, PPS.
std::vector<std::string> H265Sets(const SdpMedia& media) {
    std::vector<std::string> sets = media.spropVps;
    sets.insert(sets.end(), media.spropSps.begin(), media.spropSps.end());
    sets.insert(sets.end(), media.spropPps.begin(), media.spropPps.end());
    return sets;
}

std::vector<std::string> H264Sets(const SdpMedia& media) {
    std::vector<std::string> sets{media.firstParameterSet};
    sets.insert(sets.end(), media.moreParameterSets.begin(), media.moreParameterSets.end());
    return sets;
}

}  // namespace

std::unique_ptr<RtpParser> MakeMediaParser(const SdpMedia& media) {
    const auto payloadType = static_cast<int32_t>(media.payloadType);
    switch (media.codec) {
    case SdpCodec::Jpeg: return std::make_unique<RtpJpegParser>(payloadType, media.clockRate);
    case SdpCodec::H264:
        return std::make_unique<RtpH264Parser>(payloadType, media.clockRate, media.firstParameterSet,
                                               media.moreParameterSets);
    case SdpCodec::H265: return std::make_unique<RtpH265Parser>(payloadType, media.clockRate, H265Sets(media));
    case SdpCodec::H26x:
        // Either codec may turn up here, so this parser is given the sets of both.
        return std::make_unique<RtpH26xDetectingParser>(payloadType, media.clockRate, H264Sets(media), H265Sets(media));
    case SdpCodec::Pcmu: return std::make_unique<RtpAudioParser>(payloadType, media.clockRate);
    case SdpCodec::Other: break;
    }
    // Reached for Other and for a value outside the enumeration.
    return nullptr;
}
