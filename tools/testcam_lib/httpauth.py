"""HTTP Basic and Digest (RFC 7616, MD5, qop=auth) checks for the MJPEG server."""

import base64
import hashlib
import hmac
import re
import secrets

REALM = "testcam"


class HttpAuth:
    """`schemes` is basic, digest or both; a scheme not offered is not accepted either."""

    def __init__(self, user, password, schemes="both"):
        self.user = user
        self.password = password
        self.basic = schemes in ("basic", "both")
        self.digest = schemes in ("digest", "both")
        self.nonce = secrets.token_hex(16)

    def challenges(self):
        """WWW-Authenticate values for a 401; clients pick the strongest they know."""
        offered = []
        if self.digest:
            offered.append(f'Digest realm="{REALM}", nonce="{self.nonce}", qop="auth", algorithm=MD5')
        if self.basic:
            offered.append(f'Basic realm="{REALM}"')
        return offered

    def check(self, method, header):
        if not header:
            return False
        scheme, _, rest = header.partition(" ")
        if scheme.lower() == "basic" and self.basic:
            try:
                given = base64.b64decode(rest.strip(), validate=True).decode("utf-8")
            except ValueError:
                return False
            return hmac.compare_digest(given, f"{self.user}:{self.password}")
        if scheme.lower() == "digest" and self.digest:
            return self._check_digest(method, rest)
        return False

    def _check_digest(self, method, text):
        fields = dict((k.lower(), v1 if v1 else v2)
                      for k, v1, v2 in re.findall(r'(\w+)\s*=\s*(?:"([^"]*)"|([^\s,]+))', text))
        if fields.get("username") != self.user or fields.get("nonce") != self.nonce:
            return False
        ha1 = _md5(f"{self.user}:{fields.get('realm', '')}:{self.password}")
        ha2 = _md5(f"{method}:{fields.get('uri', '')}")
        if fields.get("qop"):
            expected = _md5(f"{ha1}:{self.nonce}:{fields.get('nc', '')}:{fields.get('cnonce', '')}:"
                            f"{fields['qop']}:{ha2}")
        else:
            expected = _md5(f"{ha1}:{self.nonce}:{ha2}")
        return fields.get("realm") == REALM and hmac.compare_digest(expected, fields.get("response", ""))


def _md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()
