// WWW-Authenticate values of 401 answers, filed one after the other, and the Authorization
// header written after each.
//
// Input: the values, separated by NUL bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/RtspAuthorization.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool HasControl(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Cuts the next NUL-terminated piece off `text`.
std::string_view Next(std::string_view& text) {
    const size_t end = std::min(text.find('\0'), text.size());
    const std::string_view piece = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    return piece;
}

int Strongest(const std::vector<AuthChallenge>& challenges) {
    int strongest = 0;
    for (const AuthChallenge& c : challenges) strongest = std::max(strongest, c.Strength());
    return strongest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kUri = "rtsp://127.0.0.1:554/media.amp/stream=0";
    // A user name that needs escaping in a quoted string.
    constexpr std::string_view kUser = "us\"er\\";
    RtspAuthorization auth([] { return uint64_t{0x0123456789abcdef}; });
    auth.SetCredentials(std::string(kUser), "pass");
    int strongest = 0;
    while (!text.empty()) {
        // A copy, so that AddressSanitizer sees the value's own end.
        const std::string value(Next(text));
        const std::vector<AuthChallenge> challenges = ParseAuthChallenges(value);
        if (value.size() > kMaxChallengeLength) Check(challenges.empty());
        for (const AuthChallenge& c : challenges) {
            Check(c.realm.size() <= kMaxChallengeParameterLength);
            if (c.scheme == AuthScheme::Basic) continue;
            Check(!c.nonce.empty() && c.nonce.size() <= kMaxChallengeParameterLength);
            Check(!HasControl(c.realm) && !HasControl(c.nonce));
            if (c.opaque) Check(c.opaque->size() <= kMaxChallengeParameterLength && !HasControl(*c.opaque));
        }
        Check(auth.Challenge(value) == !challenges.empty());
        strongest = std::max(strongest, Strongest(challenges));
        Check(auth.Held() ? auth.Held()->Strength() == strongest : strongest == 0);

        const auto header = auth.Header("DESCRIBE", kUri);
        Check(header.has_value() == auth.Held().has_value());
        if (!header) continue;
        Check(!HasControl(*header));
        if (auth.Held()->scheme == AuthScheme::Basic) {
            Check(header->starts_with("Basic "));
            continue;
        }
        // Our header is itself a list of parameters: read back, it must give what we echoed.
        Check(header->starts_with("Digest "));
        if (header->size() > kMaxChallengeLength) continue;
        const std::vector<AuthChallenge> echoed = ParseAuthChallenges(*header);
        Check(echoed.size() == 1);
        const AuthChallenge& held = *auth.Held();
        Check(echoed[0].realm == held.realm && echoed[0].nonce == held.nonce && echoed[0].opaque == held.opaque);
        Check(echoed[0].qopAuth == held.qopAuth && echoed[0].algorithmNamed == held.algorithmNamed);
        if (held.algorithmNamed) Check(echoed[0].algorithm == held.algorithm);
    }
    return 0;
}
