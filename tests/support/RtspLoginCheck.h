#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

/// The login a test camera asks for.
enum class CameraLogin { None, Basic, DigestMd5, DigestSha256, DigestMd5Qop };
const char* Name(CameraLogin login);

/// A camera's side of the RTSP login (RFC 2617, RFC 7616): the challenge of its 401 answers and
/// the check of the Authorization header of each request, with its own digest computation
/// (OpenSSL), independent of the client under test. With qop=auth every request must count
/// its nc up.
class RtspLoginCheck {
public:
    RtspLoginCheck(CameraLogin login, std::string user, std::string password, std::string realm, std::string nonce,
                   std::string opaque);

    CameraLogin Login() const { return login; }
    /// The WWW-Authenticate value of a 401 answer (Basic when the camera has no login).
    std::string Challenge() const;
    /// Empty when `authorization` logs a request of `method` on `uri` in; otherwise why not.
    /// Without a login anything passes.
    std::string Check(std::string_view method, std::string_view uri, std::string_view authorization);

    /// Lower-case hex of MD5 ("MD5") or SHA-256 ("SHA-256") of `text`.
    static std::string Hash(std::string_view algorithm, std::string_view text);
    /// The digest response: with an empty `qop` RFC 2069's form, else RFC 2617's.
    static std::string Response(std::string_view algorithm, std::string_view user, std::string_view realm,
                                std::string_view password, std::string_view method, std::string_view uri,
                                std::string_view nonce, std::string_view nc, std::string_view cnonce,
                                std::string_view qop);
    /// The parameters of a Digest credentials or challenge text, names in lower case.
    static std::map<std::string, std::string> Parameters(std::string_view text);

private:
    std::string CheckDigest(std::string_view method, std::string_view uri, std::string_view credentials);

    CameraLogin login;
    std::string user, password, realm, nonce, opaque;
    uint64_t lastNc = 0;
};
