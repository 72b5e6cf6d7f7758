/*
 * Plays the camera's half of an RTSP login. Challenge turns the configured realm, nonce and opaque
 * into the 401 header value, and Check judges the Authorization header sent back, returning an
 * empty string for success or the reason for refusal. For digest logins, CheckDigest splits the
 * header with Parameters, compares field by field and then recomputes the hash through Response
 * and Hash. The one state that changes between requests is lastNc, so with qop=auth the order of
 * the Check calls matters.
 */
#include "support/RtspLoginCheck.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "support/H264Clip.h"

namespace {

// strtoull would take a shorter count as well, so the width of nc is checked separately.
constexpr size_t kNcDigits = 8;

// Ignores case and wants a space right after the word, so a bare "Basic" fails. A true result
// therefore lets Check cut off the word and its space: 6 characters for "Basic", 7 for "Digest".
bool StartsWithWord(std::string_view text, std::string_view word) {
    return text.size() > word.size() && strncasecmp(text.data(), word.data(), word.size()) == 0 &&
           text[word.size()] == ' ';
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

const char* Name(CameraLogin login) {
    switch (login) {
    case CameraLogin::None: return "none";
    case CameraLogin::Basic: return "Basic";
    case CameraLogin::DigestMd5: return "Digest MD5";
    case CameraLogin::DigestSha256: return "Digest SHA-256";
    case CameraLogin::DigestMd5Qop: return "Digest MD5 qop=auth";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

// Inside the parentheses the bare names mean the parameters, which hide the members of the same
// name, so each move empties the parameter.
RtspLoginCheck::RtspLoginCheck(CameraLogin login, std::string user, std::string password, std::string realm,
                               std::string nonce, std::string opaque)
    : login(login),
      user(std::move(user)),
      password(std::move(password)),
      realm(std::move(realm)),
      nonce(std::move(nonce)),
      opaque(std::move(opaque)) {}

std::string RtspLoginCheck::Challenge() const {
    switch (login) {
    case CameraLogin::None:
    case CameraLogin::Basic: return "Basic realm=" + Quote(realm);
    case CameraLogin::DigestMd5: return "Digest realm=" + Quote(realm) + ", nonce=" + Quote(nonce);
    case CameraLogin::DigestSha256:
        return "Digest realm=" + Quote(realm) + ", nonce=" + Quote(nonce) + ", algorithm=SHA-256";
    // CheckDigest later compares qop and opaque for this login only, so they are offered here and
    // in no other challenge.
    case CameraLogin::DigestMd5Qop:
        return "Digest realm=" + Quote(realm) + ", nonce=" + Quote(nonce) +
               ", algorithm=MD5, qop=\"auth\", opaque=" + Quote(opaque);
    }
    return {};
}

std::string RtspLoginCheck::Check(std::string_view method, std::string_view uri, std::string_view authorization) {
    if (login == CameraLogin::None) return {};
    // Trimming first makes a header of blanks count as a missing one.
    authorization = Trim(authorization);
    if (authorization.empty()) return "no Authorization";
    if (login == CameraLogin::Basic) {
        if (!StartsWithWord(authorization, "Basic")) return "not Basic: [" + std::string(authorization) + "]";
        if (Trim(authorization.substr(6)) != Base64(user + ":" + password))
            return "wrong Basic credentials: [" + std::string(authorization) + "]";
        return {};
    }
    if (!StartsWithWord(authorization, "Digest")) return "not Digest: [" + std::string(authorization) + "]";
    return CheckDigest(method, uri, authorization.substr(7));
}

// Compares the single fields before the hash, so that a failure names the field at fault instead
// of just a wrong response.
std::string RtspLoginCheck::CheckDigest(std::string_view method, std::string_view uri, std::string_view credentials) {
    auto given = Parameters(credentials);
    // Asks count first because operator[] would insert the missing name; an absent field reads as
    // empty.
    const auto field = [&](const char* name) { return given.count(name) ? given[name] : std::string(); };
    const std::string algorithm = login == CameraLogin::DigestSha256 ? "SHA-256" : "MD5";
    const std::string givenAlgorithm = field("algorithm");
    // A missing algorithm means MD5, so it passes for the MD5 logins and is refused only for
    // SHA-256.
    if (!givenAlgorithm.empty() ? strcasecmp(givenAlgorithm.c_str(), algorithm.c_str()) != 0
                                : login == CameraLogin::DigestSha256)
        return "algorithm [" + givenAlgorithm + "], expected " + algorithm;
    if (field("username") != user) return "username [" + field("username") + "]";
    if (field("realm") != realm) return "realm [" + field("realm") + "]";
    if (field("nonce") != nonce) return "nonce [" + field("nonce") + "], not the challenge's";
    // The digest covers the request's own URI: a response for another request must not pass.
    if (field("uri") != uri) return "uri [" + field("uri") + "] is not the request's [" + std::string(uri) + "]";
    std::string qop;
    if (login == CameraLogin::DigestMd5Qop) {
        qop = field("qop");
        if (qop != "auth") return "qop [" + qop + "], expected auth";
        const std::string nc = field("nc");
        char* end = nullptr;
        const uint64_t count = std::strtoull(nc.c_str(), &end, 16);
        // The parse must also reach the end of the text: "0000000a" is 10, "1" is too short, and
        // "0000000g" stops at the g.
        if (nc.size() != kNcDigits || end != nc.c_str() + nc.size()) return "nc [" + nc + "] is not 8 hex digits";
        // lastNc starts at 0, so the first count must be at least 1. Gaps are fine: 5 may follow
        // 1, but a second 5 is refused.
        if (count <= lastNc) return "nc " + nc + " does not count up from " + std::to_string(lastNc);
        if (field("cnonce").empty()) return "no cnonce";
        if (field("opaque") != opaque) return "opaque [" + field("opaque") + "] is not the challenge's";
        lastNc = count;
    }
    // qop is still empty for the logins without it, which makes Response leave nc and cnonce out
    // of the hash.
    const std::string expected =
        Response(algorithm, user, realm, password, method, field("uri"), nonce, field("nc"), field("cnonce"), qop);
    if (field("response") != expected) return "response [" + field("response") + "], expected " + expected;
    return {};
}

// Any algorithm name other than exactly "SHA-256" selects MD5. A failed OpenSSL call gives an
// empty string.
std::string RtspLoginCheck::Hash(std::string_view algorithm, std::string_view text) {
    const EVP_MD* md = algorithm == "SHA-256" ? EVP_sha256() : EVP_md5();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr) != 1) return {};
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two hex digits and the terminating zero; %02x keeps the leading zero, so an MD5 always
        // gives 32 characters and a SHA-256 64.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string RtspLoginCheck::Response(std::string_view algorithm, std::string_view user, std::string_view realm,
                                     std::string_view password, std::string_view method, std::string_view uri,
                                     std::string_view nonce, std::string_view nc, std::string_view cnonce,
                                     std::string_view qop) {
    // Puts a colon after each part and drops the last one, so u, r and p become "u:r:p". The list
    // must not be empty, or pop_back would have nothing to remove.
    const auto join = [](std::initializer_list<std::string_view> parts) {
        std::string text;
        for (std::string_view part : parts) text += std::string(part) + ":";
        text.pop_back();
        return text;
    };
    const std::string ha1 = Hash(algorithm, join({user, realm, password}));
    const std::string ha2 = Hash(algorithm, join({method, uri}));
    // ha1 and ha2 go into the outer hash as hex text, not as raw digest bytes.
    if (qop.empty()) return Hash(algorithm, join({ha1, nonce, ha2}));
    return Hash(algorithm, join({ha1, nonce, nc, cnonce, qop, ha2}));
}

// Scans from one name=value pair to the next. In "nc=00000001, qop=auth" the first equals sign is
// at 2, the value runs from 3 to the comma at 11, and the next name starts at 13. A repeated name
// keeps its last value.
std::map<std::string, std::string> RtspLoginCheck::Parameters(std::string_view text) {
    std::map<std::string, std::string> parameters;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == ',' || text[at] == '\t')) ++at;
        const size_t equals = text.find('=', at);
        if (equals == std::string_view::npos) break;
        std::string name(Trim(text.substr(at, equals - at)));
        // The cast keeps a negative char away from tolower, whose behaviour is undefined for it.
        for (char& c : name) c = char(std::tolower(uint8_t(c)));
        at = equals + 1;
        std::string value;
        if (at < text.size() && text[at] == '"') {
            const size_t close = text.find('"', at + 1);
            // An unclosed quote ends the scan; the pairs read before it are kept.
            if (close == std::string_view::npos) break;
            // A quoted value runs to the next quote, so commas inside it do not split it.
            value = text.substr(at + 1, close - at - 1);
            at = close + 1;
        } else {
            // Without a further comma find gives npos, which min turns into the end of the text.
            const size_t comma = std::min(text.find(',', at), text.size());
            value = Trim(text.substr(at, comma - at));
            at = comma;
        }
        parameters[name] = value;
    }
    return parameters;
}
