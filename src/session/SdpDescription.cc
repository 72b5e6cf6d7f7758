#include "session/SdpDescription.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/TextHelpers.h"

namespace {

// Calls `piece` for every piece of `text` separated by `separator`, the last one included
// even when empty; nothing for an empty text.
template <class Fn>
void ForEachPiece(std::string_view text, char separator, Fn&& piece) {
    if (text.empty()) return;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            piece(text.substr(start));
            return;
        }
        piece(text.substr(start, end - start));
        start = end + 1;
    }
}

// Calls `line` for every line of `text`, whatever ends it (CR LF, LF or CR).
template <class Fn>
void ForEachLine(std::string_view text, Fn&& line) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            line(text.substr(start));
            return;
        }
        line(text.substr(start, end - start));
        start = end + 1;
    }
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Appends the decoded bytes of `text` to `out`. Stops at "=", at the first character outside
// the alphabet, or when `out` holds kMaxParameterSetBytes.
void DecodeBase64(std::string_view text, std::string& out) {
    uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        const int value = Base64Value(c);
        if (value < 0) break;
        group = (group << 6) | uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            if (out.size() >= kMaxParameterSetBytes) return;
            bits -= 8;
            out.push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
}

// Cursor for the "rtpmap:%u %[A-Z0-9]/%u" reading; each step reports whether it matched.
class TextCursor {
public:
    explicit TextCursor(std::string_view text) : text(text) {}

    void SkipSpace() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    }
    bool Literal(char c) {
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
        return true;
    }
    /// Decimal digits after optional blanks; fails on no digit or a value beyond 32 bits.
    bool Unsigned(uint32_t& value) {
        SkipSpace();
        size_t end = pos;
        uint64_t result = 0;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            result = result * 10 + uint64_t(text[end] - '0');
            if (result > std::numeric_limits<uint32_t>::max()) return false;
            ++end;
        }
        if (end == pos) return false;
        pos = end;
        value = static_cast<uint32_t>(result);
        return true;
    }
    /// A run of letters and digits, upper-cased (encoding names ignore case), at most
    /// `out.size()` long. False for an empty run, and for an overlong one (then `overlong` is
    /// set and nothing is copied).
    template <size_t N>
    bool Name(std::array<char, N>& out, size_t& length, bool& overlong) {
        size_t end = pos;
        while (end < text.size() && IsAlnum(text[end])) ++end;
        length = end - pos;
        overlong = length > N;
        if (length == 0 || overlong) return false;
        for (size_t i = 0; i < length; ++i) out[i] = Upper(text[pos + i]);
        pos = end;
        return true;
    }

private:
    static bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
    static char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

    std::string_view text;
    size_t pos = 0;
};

SdpCodec CodecOfName(std::string_view name) {
    struct Row {
        std::string_view name;
        SdpCodec codec;
    };
    static constexpr Row kCodecs[] = {
        {"H264", SdpCodec::H264},
        {"H265", SdpCodec::H265},
        {"JPEG", SdpCodec::Jpeg},
        {"PCMU", SdpCodec::Pcmu},
    };
    for (const Row& row : kCodecs)
        if (row.name == name) return row.codec;
    return SdpCodec::Other;
}

struct RtpMap {
    uint32_t payloadType = 0;
    SdpCodec codec = SdpCodec::Other;
    uint32_t clockRate = 0;
};

// Reads "rtpmap:%u NAME/%u"; fields the text does not reach keep their values.
bool ReadRtpMap(std::string_view value, RtpMap& map) {
    TextCursor cursor(value.substr(6));
    std::array<char, kMaxEncodingNameLength> name{};
    size_t nameLength = 0;
    bool overlong = false;
    uint32_t number = 0;
    map.codec = SdpCodec::Other;
    if (!cursor.Literal(':') || !cursor.Unsigned(number)) return false;
    map.payloadType = number;
    cursor.SkipSpace();
    if (cursor.Name(name, nameLength, overlong)) {
        map.codec = CodecOfName(std::string_view(name.data(), nameLength));
        if (cursor.Literal('/') && cursor.Unsigned(number)) map.clockRate = number;
    }
    return true;
}

// The payload-type number an "rtpmap:" or "fmtp:" value is about.
std::optional<uint32_t> FormatOf(std::string_view value) {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    TextCursor cursor(value.substr(colon + 1));
    uint32_t number = 0;
    if (!cursor.Unsigned(number)) return std::nullopt;
    return number;
}

// The format numbers of an m-line ("video 0 RTP/AVP 96 97"), in order; fewer than four words
// or a word that is no number ends the list.
std::vector<uint32_t> FormatsOf(std::string_view mline) {
    std::vector<uint32_t> formats;
    size_t word = 0;
    size_t pos = 0;
    while (pos < mline.size() && formats.size() < kMaxSdpAttributes) {
        while (pos < mline.size() && (mline[pos] == ' ' || mline[pos] == '\t')) ++pos;
        const size_t end = std::min(mline.find_first_of(" \t", pos), mline.size());
        if (end == pos) break;
        if (word++ >= 3) {
            TextCursor cursor(mline.substr(pos, end - pos));
            uint32_t number = 0;
            if (!cursor.Unsigned(number) || number > 127) break;
            formats.push_back(number);
        }
        pos = end;
    }
    return formats;
}

// Static payload types of RFC 3551 that the program reads without an rtpmap.
std::optional<RtpMap> StaticFormat(uint32_t payloadType) {
    if (payloadType == 0) return RtpMap{0, SdpCodec::Pcmu, 8000};
    if (payloadType == 26) return RtpMap{26, SdpCodec::Jpeg, 90000};
    return std::nullopt;
}

bool IsVideoCodec(SdpCodec codec) {
    return codec == SdpCodec::H264 || codec == SdpCodec::H265 || codec == SdpCodec::H26x || codec == SdpCodec::Jpeg;
}

/// RTP clock of video formats (RFC 6184, RFC 7798, RFC 2435): what a video format without
/// rtpmap runs at.
constexpr uint32_t kVideoClockRate = 90000;
constexpr uint32_t kFirstDynamicPayloadType = 96;

// A parameter set is a whole NAL unit, which never ends in a zero byte; zeros a camera pads the
// Base64 text with are not part of it.
void TrimTrailingZeros(std::string& set) {
    while (!set.empty() && set.back() == '\0') set.pop_back();
}

// Which of the two codecs the parameter names of fmtp lines speak for. Each name belongs to
// one payload format only: RFC 6184 (H.264) and RFC 7798 (H.265).
struct CodecHints {
    bool h264 = false;
    bool h265 = false;
};

void AddHints(std::string_view fmtp, CodecHints& hints) {
    static constexpr std::string_view kH264Names[] = {"profile-level-id", "packetization-mode", "sprop-parameter-sets",
                                                      "level-asymmetry-allowed"};
    static constexpr std::string_view kH265Names[] = {"sprop-vps",     "sprop-sps",           "sprop-pps",
                                                      "profile-space", "profile-id",          "tier-flag",
                                                      "level-id",      "interop-constraints", "tx-mode"};
    ForEachPiece(fmtp, ';', [&hints](std::string_view rawPiece) {
        std::string_view piece = Trim(rawPiece);
        // The first parameter follows "fmtp:96 ".
        if (piece.starts_with("fmtp")) {
            const size_t space = piece.find(' ');
            if (space == std::string_view::npos) return;
            piece = Trim(piece.substr(space));
        }
        const std::string_view name = Trim(piece.substr(0, piece.find('=')));
        for (std::string_view known : kH264Names) hints.h264 = hints.h264 || name == known;
        for (std::string_view known : kH265Names) hints.h265 = hints.h265 || name == known;
    });
}

// The codec of an H.26x format by its fmtp parameters, `named` (from the rtpmap, Other when
// there is none) where they say nothing; H26x when they name both or nothing names one.
SdpCodec SettleH26xCodec(SdpCodec named, const CodecHints& hints) {
    if (hints.h264 && hints.h265) return SdpCodec::H26x;
    if (hints.h264) return SdpCodec::H264;
    if (hints.h265) return SdpCodec::H265;
    return named == SdpCodec::H264 || named == SdpCodec::H265 ? named : SdpCodec::H26x;
}

}  // namespace

std::optional<double> SdpMedia::DeclaredFrameRate() const {
    // Above any camera's rate: a larger figure is a broken line, not a declaration.
    constexpr double kMaxFrameRate = 1000;
    constexpr std::string_view kPrefix = "framerate:";
    for (const auto& [key, value] : attributes) {
        if (key != "a" || value.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        const std::string text(Trim(std::string_view(value).substr(kPrefix.size())));
        char* end = nullptr;
        const double rate = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || !(rate > 0) || rate > kMaxFrameRate)
            return std::nullopt;
        return rate;
    }
    return std::nullopt;
}

void SdpMedia::AddAttribute(std::string key, std::string value) {
    const std::string_view v = value;
    const bool isAttribute = !key.empty() && key[0] == 'a';

    if (isAttribute && v.starts_with("control")) {
        const size_t colon = v.find(':');
        control = colon == std::string_view::npos ? value : value.substr(colon + 1);
    } else if (isAttribute && v.starts_with("rtpmap")) {
        RtpMap map{payloadType, codec, clockRate};
        if (ReadRtpMap(v, map)) {
            payloadType = map.payloadType;
            clockRate = map.clockRate;
        }
        codec = map.codec;
    } else if (isAttribute && v.starts_with("fmtp")) {
        ForEachPiece(v, ';', [this](std::string_view rawPiece) {
            const std::string_view piece = Trim(rawPiece);
            if (piece.find('=') == std::string_view::npos) return;
            // H.265 names each kind of parameter set; a later line replaces an earlier one.
            // The first parameter follows "fmtp:96 " (GStreamer puts sprop-vps there).
            const size_t space = piece.find(' ');
            const std::string_view parameter =
                piece.starts_with("fmtp") && space != std::string_view::npos ? Trim(piece.substr(space)) : piece;
            const std::pair<std::string_view, std::vector<std::string>*> kH265Sets[] = {
                {"sprop-vps=", &spropVps}, {"sprop-sps=", &spropSps}, {"sprop-pps=", &spropPps}};
            for (const auto& [name, named] : kH265Sets) {
                if (!parameter.starts_with(name)) continue;
                // A copy: clang 14 cannot capture a structured binding.
                std::vector<std::string>* sets = named;
                sets->clear();
                ForEachPiece(parameter.substr(name.size()), ',', [sets](std::string_view element) {
                    if (sets->size() >= kMaxParameterSets) return;
                    sets->emplace_back();
                    DecodeBase64(element, sets->back());
                });
                return;
            }
            constexpr std::string_view kSets = "sprop-parameter-sets";
            if (!piece.starts_with(kSets)) return;
            // The value follows "sprop-parameter-sets=".
            const std::string_view list = piece.size() > kSets.size() + 1 ? piece.substr(kSets.size() + 1) : "";
            size_t index = 0;
            ForEachPiece(list, ',', [this, &index](std::string_view element) {
                if (index == 0) {
                    DecodeBase64(element, firstParameterSet);
                } else if (moreParameterSets.size() < kMaxParameterSets) {
                    moreParameterSets.emplace_back();
                    DecodeBase64(element, moreParameterSets.back());
                }
                ++index;
            });
        });
    }

    if (attributes.size() < kMaxSdpAttributes) attributes.emplace_back(std::move(key), std::move(value));
}

std::unique_ptr<SdpDescription> SdpDescription::Parse(std::string_view body) {
    auto description = std::make_unique<SdpDescription>();
    // A camera decides the body size; what lies beyond the cap is not read.
    if (body.size() > kMaxSdpBodyBytes) body = body.substr(0, kMaxSdpBodyBytes);

    SdpMedia* section = description.get();
    bool full = false;
    // Lines end in CR LF by the book; cameras also send LF or CR alone.
    ForEachLine(body, [&](std::string_view rawLine) {
        if (full) return;
        const std::string_view line = Trim(rawLine);
        if (line.empty()) return;
        const auto [key, value] = SplitAtFirst(line, '=');
        if (!key.empty() && key[0] == 'm') {
            if (description->medias.size() >= kMaxSdpMedias) {
                full = true;
                return;
            }
            auto media = std::make_unique<SdpMedia>();
            media->mline = std::string(value);
            section = media.get();
            description->medias.push_back(std::move(media));
        } else {
            section->AddAttribute(std::string(key), std::string(value));
        }
    });
    for (const auto& media : description->medias) media->ChooseFormat();
    return description;
}

void SdpMedia::ChooseFormat() {
    std::vector<RtpMap> maps;
    // Copies: the attributes they come from may move when the chosen ones are added again.
    std::vector<std::string> fmtps;
    for (const auto& [key, value] : attributes) {
        if (key.empty() || key[0] != 'a') continue;
        RtpMap map;
        if (value.starts_with("rtpmap") && ReadRtpMap(value, map)) maps.push_back(map);
        if (value.starts_with("fmtp")) fmtps.push_back(value);
    }
    auto mapOf = [&maps](uint32_t format) -> std::optional<RtpMap> {
        for (const RtpMap& map : maps)
            if (map.payloadType == format) return map;
        return StaticFormat(format);
    };
    // Video first: a media may offer a format the program cannot read ahead of one it can.
    std::optional<RtpMap> chosen;
    std::vector<uint32_t> formats = FormatsOf(mline);
    if (formats.empty())
        for (const RtpMap& map : maps) formats.push_back(map.payloadType);
    for (bool video : {true, false}) {
        for (uint32_t format : formats) {
            const auto map = mapOf(format);
            if (map && map->codec != SdpCodec::Other && IsVideoCodec(map->codec) == video) {
                chosen = map;
                break;
            }
        }
        if (chosen) break;
    }
    auto hintsOf = [&fmtps](uint32_t format) {
        CodecHints hints;
        for (std::string_view fmtp : fmtps)
            if (FormatOf(fmtp) == format) AddHints(fmtp, hints);
        return hints;
    };
    if (!chosen && maps.empty() && IsVideoSection()) {
        // A camera that leaves out the rtpmap of its dynamic video format: an H.26x codec by
        // the fmtp, or by the packets. (With an rtpmap for some other number, what the
        // attribute lines gave stands, as below.)
        for (uint32_t format : formats) {
            if (format < kFirstDynamicPayloadType || mapOf(format)) continue;
            chosen = RtpMap{format, SettleH26xCodec(SdpCodec::Other, hintsOf(format)), kVideoClockRate};
            break;
        }
    }
    if (!chosen) {
        // Nothing the program reads: keep what the attribute lines gave, or the first format.
        if (maps.empty() && !formats.empty()) payloadType = formats.front();
        return;
    }
    // An rtpmap that names one H.26x codec over an fmtp written for the other (an H.264
    // camera that announces H265): the fmtp is what the encoder's settings were written from.
    if (chosen->codec == SdpCodec::H264 || chosen->codec == SdpCodec::H265)
        chosen->codec = SettleH26xCodec(chosen->codec, hintsOf(chosen->payloadType));
    if (chosen->codec == SdpCodec::H26x && chosen->clockRate == 0) chosen->clockRate = kVideoClockRate;
    const bool changed = chosen->payloadType != payloadType;
    payloadType = chosen->payloadType;
    codec = chosen->codec;
    clockRate = chosen->clockRate;
    if (changed || fmtps.size() > 1) {
        // Only the chosen format's own parameter sets belong to the stream.
        firstParameterSet.clear();
        moreParameterSets.clear();
        spropVps.clear();
        spropSps.clear();
        spropPps.clear();
        const size_t kept = attributes.size();
        for (std::string_view fmtp : fmtps) {
            if (FormatOf(fmtp) == payloadType) AddAttribute("a", std::string(fmtp));
        }
        attributes.resize(kept);
    }
    KeepUsableParameterSets();
}

void SdpMedia::KeepUsableParameterSets() {
    // Base64 that is no parameter set (a broken text, or padding a camera added) would go in
    // front of the first frame as a NAL unit of some other type.
    auto usable = [](std::string& set, auto isWanted) {
        TrimTrailingZeros(set);
        return !set.empty() && (uint8_t(set[0]) & 0x80) == 0 && isWanted(uint8_t(set[0]));
    };
    const bool h26x = codec == SdpCodec::H26x;
    if (codec == SdpCodec::H264 || h26x) {
        auto isH264Set = [](uint8_t header) { return (header & 0x1F) == 7 || (header & 0x1F) == 8; };
        std::vector<std::string> sets;
        if (usable(firstParameterSet, isH264Set)) sets.push_back(firstParameterSet);
        for (std::string& set : moreParameterSets)
            if (usable(set, isH264Set)) sets.push_back(set);
        firstParameterSet = sets.empty() ? std::string() : sets.front();
        moreParameterSets.assign(sets.begin() + (sets.empty() ? 0 : 1), sets.end());
    }
    if (codec == SdpCodec::H265 || h26x) {
        auto keep = [&usable](std::vector<std::string>& sets, uint8_t type) {
            std::erase_if(sets, [&](std::string& set) {
                return !usable(set, [type](uint8_t header) { return ((header >> 1) & 0x3F) == type; });
            });
        };
        keep(spropVps, 32);
        keep(spropSps, 33);
        keep(spropPps, 34);
    }
}

bool SdpMedia::IsVideo() const { return IsVideoCodec(codec); }

bool SdpMedia::IsVideoSection() const {
    const std::string_view line = Trim(mline);
    return line.starts_with("video") && (line.size() == 5 || line[5] == ' ' || line[5] == '\t');
}

SdpMedia* SdpDescription::FindMedia(std::string_view name) const {
    if (medias.empty()) return nullptr;
    if (name.empty() || name == "video") {
        for (const auto& media : medias)
            if (media->IsVideo()) return media.get();
        // A video the program cannot read is still the video: an audio media measured in its
        // place would look like a camera that sends no pictures.
        for (const auto& media : medias)
            if (media->IsVideoSection()) return media.get();
        return nullptr;
    }
    for (const auto& media : medias)
        if (media->mline == name) return media.get();
    return nullptr;
}
