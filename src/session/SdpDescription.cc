#include "session/SdpDescription.h"

#include <array>
#include <cstddef>
#include <limits>

namespace {

constexpr std::string_view kTrimmed = "\t\n\r ";

std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(kTrimmed);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kTrimmed);
    return text.substr(first, last - first + 1);
}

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

std::pair<std::string_view, std::string_view> SplitAtFirst(std::string_view text, char separator) {
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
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
    /// A run of upper-case letters and digits, at most `out.size()` long. False for an empty
    /// run, and for an overlong one (then `overlong` is set and nothing is copied).
    template <size_t N>
    bool Name(std::array<char, N>& out, size_t& length, bool& overlong) {
        size_t end = pos;
        while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= '0' && text[end] <= '9')))
            ++end;
        length = end - pos;
        overlong = length > N;
        if (length == 0 || overlong) return false;
        for (size_t i = 0; i < length; ++i) out[i] = text[pos + i];
        pos = end;
        return true;
    }

private:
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

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

void SdpMedia::AddAttribute(std::string key, std::string value) {
    const std::string_view v = value;
    const bool isAttribute = !key.empty() && key[0] == 'a';

    if (isAttribute && StartsWith(v, "control")) {
        const size_t colon = v.find(':');
        control = colon == std::string_view::npos ? value : value.substr(colon + 1);
    } else if (isAttribute && StartsWith(v, "rtpmap")) {
        // Reads "rtpmap:%u %[A-Z0-9]/%u"; fields the text does not reach keep their values.
        TextCursor cursor(v.substr(6));
        std::array<char, kMaxEncodingNameLength> name{};
        size_t nameLength = 0;
        bool overlong = false;
        uint32_t number = 0;
        codec = SdpCodec::Other;
        if (cursor.Literal(':') && cursor.Unsigned(number)) {
            payloadType = number;
            cursor.SkipSpace();
            if (cursor.Name(name, nameLength, overlong)) {
                codec = CodecOfName(std::string_view(name.data(), nameLength));
                if (cursor.Literal('/') && cursor.Unsigned(number)) clockRate = number;
            }
        }
    } else if (isAttribute && StartsWith(v, "fmtp")) {
        ForEachPiece(v, ';', [this](std::string_view rawPiece) {
            const std::string_view piece = Trim(rawPiece);
            if (piece.find('=') == std::string_view::npos) return;
            constexpr std::string_view kSets = "sprop-parameter-sets";
            if (!StartsWith(piece, kSets)) return;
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
    ForEachPiece(body, '\r', [&](std::string_view rawLine) {
        if (full) return;
        const auto [key, value] = SplitAtFirst(Trim(rawLine), '=');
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
    return description;
}

SdpMedia* SdpDescription::FindMedia(std::string_view name) const {
    if (medias.empty()) return nullptr;
    if (name.empty()) return medias.front().get();
    for (const auto& media : medias)
        if (media->mline == name) return media.get();
    return nullptr;
}
