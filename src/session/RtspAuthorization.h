#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Caps on what a camera's WWW-Authenticate values can make us read, hold and echo back.
inline constexpr size_t kMaxChallengeLength = 4096;           // a longer value is not read at all
inline constexpr size_t kMaxChallengeParameterLength = 1024;  // realm, nonce, opaque, qop, algorithm

/// The login schemes a camera may ask for, weakest first.
enum class AuthScheme { Basic, Digest };
std::string_view Name(AuthScheme scheme);

/// The hash functions a Digest challenge may name; the "-sess" forms fold the nonces into the key.
enum class DigestAlgorithm { Md5, Md5Sess, Sha256, Sha256Sess };
/// The name as written in the algorithm parameter: "MD5", "MD5-sess", "SHA-256", "SHA-256-sess".
std::string_view Name(DigestAlgorithm algorithm);

/// One usable challenge of a WWW-Authenticate value, its quoted strings unescaped.
struct AuthChallenge {
    AuthScheme scheme = AuthScheme::Basic;
    DigestAlgorithm algorithm = DigestAlgorithm::Md5;
    bool algorithmNamed = false;  // the challenge named its algorithm (echoed back only then)
    bool qopAuth = false;         // qop offered and its list holds "auth"
    bool stale = false;           // the nonce expired but the credentials were right
    std::string realm;
    std::string nonce;
    std::optional<std::string> opaque;  // echoed back when given, even empty

    /// Basic < Digest MD5 (and MD5-sess) < Digest SHA-256 (and SHA-256-sess).
    int Strength() const;
};

/// The usable Basic and Digest challenges of one WWW-Authenticate value, in the order given.
/// Scheme and parameter names are read without regard to case; values are tokens or quoted
/// strings with backslash escapes, with blanks allowed around "=" and ",". A Digest challenge is
/// usable when it has a nonce, names MD5, SHA-256 or their -sess forms (or no algorithm: MD5),
/// offers "auth" if it lists qop at all (a -sess algorithm needs it), and no parameter we echo
/// holds a control character. A parameter repeated within a challenge takes its last value. A
/// value above kMaxChallengeLength gives nothing; a challenge with a parameter above
/// kMaxChallengeParameterLength or an unterminated quoted string is left out.
std::vector<AuthChallenge> ParseAuthChallenges(std::string_view value);

/// The hexadecimal response of a Digest login (RFC 7616 section 3.4.1; RFC 2069 when `qop` is
/// empty, where `nc` and `cnonce` are unused unless the algorithm is a -sess one). Empty when
/// the hash function is not available.
std::string DigestResponse(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view qop, uint32_t nc, std::string_view cnonce);

/// The Authorization header value of requests a session writes itself, from the credentials and
/// the strongest challenge the camera's 401 answers offered. Pure: the cnonce comes from the
/// random source given.
///
/// Before any challenge no header is sent (the camera names its scheme in its 401), unless
/// PreferBasic() was called: then Basic goes with every request until a challenge says
/// otherwise. Each Digest nonce gets one cnonce, drawn with its first request, and a nonce
/// count that starts at 00000001 and counts up per request; a new nonce starts both afresh.
class RtspAuthorization {
public:
    /// 64 random bits per call; a cnonce is 16 hexadecimal digits of one call.
    using RandomSource = std::function<uint64_t()>;

    /// An empty source means std::random_device.
    explicit RtspAuthorization(RandomSource random = {});

    void SetCredentials(std::string user, std::string password);
    /// Sends Basic before any challenge has been seen.
    void PreferBasic() { preferBasic_ = true; }

    /// Files one WWW-Authenticate value of a 401 answer (call once per header line). Its
    /// strongest usable challenge replaces the one held when at least as strong, so that a later
    /// answer's fresh nonce takes over. Returns whether the value held a usable challenge (held
    /// now unless a stronger one already was).
    bool Challenge(std::string_view wwwAuthenticateValue);
    /// Drops the challenge held: call before filing an answer whose challenges may all be
    /// weaker than the last one's.
    void ForgetChallenge();
    /// Counts `count` requests as sent with the held nonce already (by another client of the
    /// same login, libcurl before the hand-over): the next one goes on from there.
    void SkipNonceCounts(uint32_t count) { nonceCount_ += count; }
    /// The challenge held, if any: for logs and its stale flag.
    const std::optional<AuthChallenge>& Held() const { return held_; }

    /// The value for "Authorization:" (without the name) of a request `method` to `uri`, or
    /// nothing: no credentials, no challenge (and Basic not preferred), a user name or URI that
    /// a Digest header cannot carry (control characters), or no hash function.
    std::optional<std::string> Header(std::string_view method, std::string_view uri);

private:
    RandomSource random_;
    std::optional<std::string> user_;
    std::string password_;
    bool preferBasic_ = false;
    std::optional<AuthChallenge> held_;
    uint32_t nonceCount_ = 0;  // requests sent with the held nonce
    std::string cnonce_;       // drawn with the held nonce's first request
};
