#include "support/H264Clip.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr uint8_t kNonIdrSlice = 1;
constexpr uint8_t kIdrSlice = 5;
constexpr uint8_t kSps = 7;
constexpr uint8_t kPps = 8;
constexpr uint8_t kFuA = 28;
constexpr size_t kFuHeaders = 2;  // FU indicator and FU header
// A test clip is small; a larger file is the wrong file.
constexpr size_t kMaxClipBytes = 16 * 1024 * 1024;

uint8_t Type(const std::string& nal) { return uint8_t(nal[0]) & 0x1F; }

// The NAL units of an Annex B stream, without their start codes (zero bytes before a start
// code belong to it).
std::vector<std::string> NalUnits(const std::string& stream) {
    std::vector<std::string> nals;
    size_t begin = std::string::npos;
    size_t i = 0;
    while (i + 3 <= stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (begin != std::string::npos) {
                size_t end = i;
                while (end > begin && stream[end - 1] == 0) --end;
                nals.push_back(stream.substr(begin, end - begin));
            }
            i += 3;
            begin = i;
            continue;
        }
        ++i;
    }
    if (begin != std::string::npos && begin < stream.size()) nals.push_back(stream.substr(begin));
    std::erase_if(nals, [](const std::string& nal) { return nal.empty(); });
    return nals;
}

// RFC 6184 5.6 and 5.8: a unit that fits goes whole; a larger one in FU-A fragments, the NAL
// header's F and NRI bits in the indicator, its type in the FU header with S and E.
void Packetize(const std::string& nal, size_t maxPayload, std::vector<std::string>& out) {
    if (nal.size() <= maxPayload) {
        out.push_back(nal);
        return;
    }
    const char indicator = char((uint8_t(nal[0]) & 0xE0) | kFuA);
    const size_t piece = maxPayload - kFuHeaders;
    for (size_t at = 1; at < nal.size(); at += piece) {
        uint8_t header = Type(nal);
        if (at == 1) header |= 0x80;
        if (at + piece >= nal.size()) header |= 0x40;
        out.push_back(std::string{indicator, char(header)} + nal.substr(at, piece));
    }
}

}  // namespace

std::string Base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    text.resize(size_t(n));
    return text;
}

std::optional<H264Clip> H264Clip::Load(const std::string& path, size_t maxPayload) {
    if (maxPayload < kFuHeaders + 1) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string stream = content.str();
    if (!in || stream.empty() || stream.size() > kMaxClipBytes) return std::nullopt;

    H264Clip clip;
    AccessUnit pending;
    for (const std::string& nal : NalUnits(stream)) {
        const uint8_t type = Type(nal);
        if (type == kSps && clip.sps.empty()) clip.sps = nal;
        if (type == kPps && clip.pps.empty()) clip.pps = nal;
        if (type == kNonIdrSlice && clip.slice.empty()) clip.slice = nal;
        Packetize(nal, maxPayload, pending.payloads);
        if (type == kIdrSlice) pending.key = true;
        if (type == kNonIdrSlice || type == kIdrSlice) {
            clip.units.push_back(std::move(pending));
            pending = AccessUnit{};
        }
    }
    if (clip.units.empty() || clip.sps.size() < 4 || clip.pps.empty() || !clip.units.front().key) return std::nullopt;
    return clip;
}

std::string H264Clip::SpropParameterSets() const { return Base64(sps) + "," + Base64(pps); }

std::string H264Clip::ProfileLevelId() const {
    char text[7];
    std::snprintf(text, sizeof text, "%02x%02x%02x", uint8_t(sps[1]), uint8_t(sps[2]), uint8_t(sps[3]));
    return text;
}
