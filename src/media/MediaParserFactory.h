#pragma once

#include <memory>

class RtpParser;
class SdpMedia;

/// The depacketizer for a media of a session description, by its codec: H.264, H.265, H.264 or
/// H.265 told by the packets, JPEG, PCMU audio. Null for a codec the program does not read.
std::unique_ptr<RtpParser> MakeMediaParser(const SdpMedia& media);
