#include "session/RtspAuthorization.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <random>

#include "common/TextHelpers.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool HasControl(std::string_view text) { return std::any_of(text.begin(), text.end(), IsControl); }

// tchar of RFC 7230 section 3.2.6: what scheme and parameter names are made of.
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A challenge as written, before it is judged usable.
struct RawChallenge {
    std::string_view scheme;
    bool broken = false;  // a parameter over its cap or an unterminated quoted string
    std::optional<std::string> realm, nonce, opaque, algorithm, qop, stale;
};

// The quoted string that begins at text[pos] (a '"'), its backslash escapes undone; `pos` moves
// past the closing quote. Nothing when the text ends first.
std::optional<std::string> ReadQuoted(std::string_view text, size_t& pos) {
    std::string value;
    for (size_t at = pos + 1; at < text.size(); ++at) {
        if (text[at] == '"') {
            pos = at + 1;
            return value;
        }
        if (text[at] == '\\' && ++at == text.size()) break;
        value += text[at];
    }
    return std::nullopt;
}

void FileParameter(RawChallenge& challenge, std::string_view name, std::string value) {
    struct Field {
        std::string_view name;
        std::optional<std::string> RawChallenge::*member;
    };
    static constexpr Field kFields[] = {
        {"realm", &RawChallenge::realm},         {"nonce", &RawChallenge::nonce}, {"opaque", &RawChallenge::opaque},
        {"algorithm", &RawChallenge::algorithm}, {"qop", &RawChallenge::qop},     {"stale", &RawChallenge::stale},
    };
    for (const Field& field : kFields) {
        if (!EqualsIgnoringCase(name, field.name)) continue;
        if (value.size() > kMaxChallengeParameterLength) challenge.broken = true;
        // A repeated parameter takes its last value, as libcurl reads it.
        challenge.*field.member = std::move(value);
        return;
    }
}

// The challenges of one WWW-Authenticate value (RFC 7235 section 4.1):
//   WWW-Authenticate = 1#challenge
//   challenge        = auth-scheme [ 1*SP ( token68 / #auth-param ) ]
//   auth-param       = token BWS "=" BWS ( token / quoted-string )
// A token followed by "=" is a parameter of the challenge before it; any other token starts a
// new challenge. Values left unquoted run to the next blank or comma, which also admits the
// "/" and "=" of unquoted base64 nonces.
std::vector<RawChallenge> ReadChallenges(std::string_view text) {
    std::vector<RawChallenge> challenges;
    size_t pos = 0;
    const size_t end = text.size();
    while (true) {
        while (pos < end && (IsBlank(text[pos]) || text[pos] == ',')) ++pos;
        if (pos == end) break;
        const size_t nameStart = pos;
        while (pos < end && IsTokenChar(text[pos])) ++pos;
        const std::string_view name = text.substr(nameStart, pos - nameStart);
        if (name.empty()) {
            // Neither scheme nor parameter: step over it, a stray quoted string whole.
            if (text[pos] != '"') {
                ++pos;
            } else if (!ReadQuoted(text, pos)) {
                if (!challenges.empty()) challenges.back().broken = true;
                break;
            }
            continue;
        }
        while (pos < end && IsBlank(text[pos])) ++pos;
        if (pos == end || text[pos] != '=') {
            challenges.push_back({name});
            continue;
        }
        ++pos;
        while (pos < end && IsBlank(text[pos])) ++pos;
        std::string value;
        if (pos < end && text[pos] == '"') {
            auto quoted = ReadQuoted(text, pos);
            if (!quoted) {
                // The rest of the text is inside the quotes: nothing after it can be read.
                if (!challenges.empty()) challenges.back().broken = true;
                break;
            }
            value = std::move(*quoted);
        } else {
            const size_t valueStart = pos;
            while (pos < end && !IsBlank(text[pos]) && text[pos] != ',' && text[pos] != '"') ++pos;
            value = text.substr(valueStart, pos - valueStart);
        }
        // A parameter before any scheme belongs to nothing.
        if (!challenges.empty()) FileParameter(challenges.back(), name, std::move(value));
    }
    return challenges;
}

std::optional<DigestAlgorithm> ParseAlgorithm(std::string_view name) {
    for (DigestAlgorithm algorithm :
         {DigestAlgorithm::Md5, DigestAlgorithm::Md5Sess, DigestAlgorithm::Sha256, DigestAlgorithm::Sha256Sess}) {
        if (EqualsIgnoringCase(name, Name(algorithm))) return algorithm;
    }
    return std::nullopt;
}

bool IsSession(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::Md5Sess || algorithm == DigestAlgorithm::Sha256Sess;
}

// "auth" among the comma-separated qop options; we send no bodies, so "auth-int" adds nothing.
bool OffersAuth(std::string_view options) {
    while (true) {
        const size_t comma = options.find(',');
        if (EqualsIgnoringCase(Trim(options.substr(0, comma), " \t"), "auth")) return true;
        if (comma == std::string_view::npos) return false;
        options.remove_prefix(comma + 1);
    }
}

std::optional<AuthChallenge> Judge(RawChallenge& raw) {
    if (raw.broken) return std::nullopt;
    AuthChallenge challenge;
    challenge.realm = raw.realm.value_or("");
    if (EqualsIgnoringCase(raw.scheme, "Basic")) return challenge;
    if (!EqualsIgnoringCase(raw.scheme, "Digest")) return std::nullopt;
    challenge.scheme = AuthScheme::Digest;
    if (!raw.nonce || raw.nonce->empty()) return std::nullopt;
    challenge.nonce = std::move(*raw.nonce);
    if (raw.algorithm) {
        const auto algorithm = ParseAlgorithm(*raw.algorithm);
        if (!algorithm) return std::nullopt;
        challenge.algorithm = *algorithm;
        challenge.algorithmNamed = true;
    }
    if (raw.qop) {
        if (!OffersAuth(*raw.qop)) return std::nullopt;
        challenge.qopAuth = true;
    }
    // A -sess key needs the cnonce, which goes to the camera only along with qop.
    if (IsSession(challenge.algorithm) && !challenge.qopAuth) return std::nullopt;
    challenge.stale = raw.stale && EqualsIgnoringCase(*raw.stale, "true");
    challenge.opaque = std::move(raw.opaque);
    // Realm, nonce and opaque go back to the camera inside our own request's header.
    if (HasControl(challenge.realm) || HasControl(challenge.nonce) ||
        (challenge.opaque && HasControl(*challenge.opaque)))
        return std::nullopt;
    return challenge;
}

// Lower-case hexadecimal digest of `text`, or empty when the hash function fails.
std::string HexDigest(DigestAlgorithm algorithm, std::string_view text) {
    const bool md5 = algorithm == DigestAlgorithm::Md5 || algorithm == DigestAlgorithm::Md5Sess;
    const EVP_MD* function = md5 ? EVP_md5() : EVP_sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (function == nullptr || EVP_Digest(text.data(), text.size(), digest, &size, function, nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

std::string Join(std::initializer_list<std::string_view> pieces) {
    std::string joined;
    for (std::string_view piece : pieces) {
        if (!joined.empty()) joined += ':';
        joined += piece;
    }
    return joined;
}

std::string Base64(std::string_view text) {
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    encoded.resize(size_t(std::max(length, 0)));
    return encoded;
}

void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

RtspAuthorization::RandomSource SystemRandom() {
    auto device = std::make_shared<std::random_device>();
    return [device] { return (uint64_t((*device)()) << 32) | uint64_t((*device)()); };
}

}  // namespace

std::string_view Name(AuthScheme scheme) {
    switch (scheme) {
    case AuthScheme::Basic: return "Basic";
    case AuthScheme::Digest: return "Digest";
    }
    return "?";
}

std::string_view Name(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::Md5: return "MD5";
    case DigestAlgorithm::Md5Sess: return "MD5-sess";
    case DigestAlgorithm::Sha256: return "SHA-256";
    case DigestAlgorithm::Sha256Sess: return "SHA-256-sess";
    }
    return "?";
}

int AuthChallenge::Strength() const {
    if (scheme == AuthScheme::Basic) return 1;
    return algorithm == DigestAlgorithm::Sha256 || algorithm == DigestAlgorithm::Sha256Sess ? 3 : 2;
}

std::vector<AuthChallenge> ParseAuthChallenges(std::string_view value) {
    std::vector<AuthChallenge> usable;
    if (value.size() > kMaxChallengeLength) return usable;
    for (RawChallenge& raw : ReadChallenges(value)) {
        if (auto challenge = Judge(raw)) usable.push_back(std::move(*challenge));
    }
    return usable;
}

std::string DigestResponse(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view qop, uint32_t nc, std::string_view cnonce) {
    std::string ha1 = HexDigest(algorithm, Join({user, realm, password}));
    if (IsSession(algorithm) && !ha1.empty()) ha1 = HexDigest(algorithm, Join({ha1, nonce, cnonce}));
    const std::string ha2 = HexDigest(algorithm, Join({method, uri}));
    if (ha1.empty() || ha2.empty()) return {};
    if (qop.empty()) return HexDigest(algorithm, Join({ha1, nonce, ha2}));
    char count[9];
    snprintf(count, sizeof count, "%08" PRIx32, nc);
    return HexDigest(algorithm, Join({ha1, nonce, count, cnonce, qop, ha2}));
}

RtspAuthorization::RtspAuthorization(RandomSource random) : random_(random ? std::move(random) : SystemRandom()) {}

void RtspAuthorization::SetCredentials(std::string user, std::string password) {
    user_ = std::move(user);
    password_ = std::move(password);
}

bool RtspAuthorization::Challenge(std::string_view wwwAuthenticateValue) {
    const std::vector<AuthChallenge> offered = ParseAuthChallenges(wwwAuthenticateValue);
    if (offered.empty()) return false;
    // The first of the strongest: a camera lists its preference first.
    auto strongest = offered.begin();
    for (auto it = offered.begin(); it != offered.end(); ++it) {
        if (it->Strength() > strongest->Strength()) strongest = it;
    }
    if (held_ && strongest->Strength() < held_->Strength()) return true;
    if (!held_ || held_->nonce != strongest->nonce) {
        nonceCount_ = 0;
        cnonce_.clear();
    }
    held_ = *strongest;
    return true;
}

void RtspAuthorization::ForgetChallenge() {
    held_.reset();
    nonceCount_ = 0;
    cnonce_.clear();
}

std::optional<std::string> RtspAuthorization::Header(std::string_view method, std::string_view uri) {
    if (!user_) return std::nullopt;
    if (!held_) {
        if (!preferBasic_) return std::nullopt;
    } else if (held_->scheme == AuthScheme::Digest) {
        const AuthChallenge& challenge = *held_;
        if (HasControl(*user_) || HasControl(uri)) return std::nullopt;
        if (cnonce_.empty()) {
            char text[17];
            snprintf(text, sizeof text, "%016" PRIx64, random_());
            cnonce_ = text;
        }
        const uint32_t nc = nonceCount_ + 1;
        const std::string_view qop = challenge.qopAuth ? "auth" : "";
        const std::string response = DigestResponse(challenge.algorithm, *user_, challenge.realm, password_, method,
                                                    uri, challenge.nonce, qop, nc, cnonce_);
        if (response.empty()) return std::nullopt;
        nonceCount_ = nc;

        std::string header = "Digest username=";
        AppendQuoted(header, *user_);
        header += ", realm=";
        AppendQuoted(header, challenge.realm);
        header += ", nonce=";
        AppendQuoted(header, challenge.nonce);
        header += ", uri=";
        AppendQuoted(header, uri);
        header += ", response=\"" + response + '"';
        // Only when the camera named it: servers of the RFC 2069 kind may not know the parameter.
        if (challenge.algorithmNamed) header += ", algorithm=" + std::string(Name(challenge.algorithm));
        if (challenge.opaque) {
            header += ", opaque=";
            AppendQuoted(header, *challenge.opaque);
        }
        if (challenge.qopAuth) {
            char count[9];
            snprintf(count, sizeof count, "%08" PRIx32, nc);
            header += ", qop=auth, nc=" + std::string(count) + ", cnonce=\"" + cnonce_ + '"';
        }
        return header;
    }
    return "Basic " + Base64(*user_ + ':' + password_);
}
