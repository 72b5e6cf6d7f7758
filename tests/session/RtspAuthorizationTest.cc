/*
 * Checks the client side of a login: finding the usable challenges in a server's text, computing
 * the Digest response and writing the Authorization header. The first suites are tables run over
 * free functions, where input and expected text stand side by side. The later ones drive
 * RtspAuthorization objects, which keep the held challenge, the request count and the cnonce
 * between calls, so the order of calls inside a test is part of what it checks. The usual path is
 * SetCredentials, then Challenge with the server's text, then Header once per request. The last
 * suite follows that path over plain sockets against the servers a TestCam starts.
 */
#include "session/RtspAuthorization.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "support/TestCam.h"

namespace {

// The worked examples of RFC 2617 section 3.5 and RFC 7616 section 3.9.1.
constexpr const char* kRfc2617Nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr const char* kRfc7616Nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char* kRfc7616Cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// One row of inputs with its response. User name, method, URI and count are fixed in the test body
// and enter the hash too, so changing any of them there makes the expected responses wrong.
struct ResponseCase {
    const char* name;
    DigestAlgorithm algorithm;
    const char* realm;
    const char* password;
    const char* nonce;
    const char* qop;
    const char* cnonce;
    const char* response;
};

// GoogleTest prints a parameter through this operator when a test fails; without it the output
// would be the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ResponseCase& c) { return out << c.name; }

class DigestResponseTest : public testing::TestWithParam<ResponseCase> {};

TEST_P(DigestResponseTest, GivesTheKnownResponse) {
    const ResponseCase& c = GetParam();
    // The count goes in as the number 1, but the hash covers it as eight hexadecimal digits,
    // 00000001, the same text the header carries as nc.
    EXPECT_EQ(DigestResponse(c.algorithm, "Mufasa", c.realm, c.password, "GET", "/dir/index.html", c.nonce, c.qop, 1,
                             c.cnonce),
              c.response);
}

// The lambda at the end turns `name` into part of the test name, so names must be unique in the
// table and hold only letters, digits and underscores. The passwords are not all spelled alike
// ("Circle Of Life", "Circle of Life", "CircleOfLife"): the hash covers the exact bytes, so making
// them uniform would break the rows.
INSTANTIATE_TEST_SUITE_P(
    Examples, DigestResponseTest,
    testing::Values(ResponseCase{"Rfc2617", DigestAlgorithm::Md5, "testrealm@host.com", "Circle Of Life", kRfc2617Nonce,
                                 "auth", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
                    ResponseCase{"Rfc7616Md5", DigestAlgorithm::Md5, "http-auth@example.org", "Circle of Life",
                                 kRfc7616Nonce, "auth", kRfc7616Cnonce, "8ca523f5e9506fed4657c9700eebdbec"},
                    ResponseCase{"Rfc7616Sha256", DigestAlgorithm::Sha256, "http-auth@example.org", "Circle of Life",
                                 kRfc7616Nonce, "auth", kRfc7616Cnonce,
                                 "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
                    // RFC 2069 section 2.4: no qop, so neither count nor cnonce enter the response.
                    ResponseCase{"Rfc2069", DigestAlgorithm::Md5, "testrealm@host.com", "CircleOfLife", kRfc2617Nonce,
                                 "", "ignored", "1949323746fe6a43ef61f9606e7febea"},
                    // The -sess forms, worked out with Python's hashlib: HA1 = H(H(user:realm:password):nonce:cnonce).
                    ResponseCase{"Md5Sess", DigestAlgorithm::Md5Sess, "testrealm@host.com", "Circle Of Life",
                                 kRfc2617Nonce, "auth", "0a4f113b", "8e3825c57e897f5a0dec6c2d4e5059d0"},
                    ResponseCase{"Sha256Sess", DigestAlgorithm::Sha256Sess, "http-auth@example.org", "Circle of Life",
                                 kRfc7616Nonce, "auth", kRfc7616Cnonce,
                                 "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

// One line per usable challenge, so that a table can name what each text must give.
std::string Describe(const AuthChallenge& c) {
    std::string text(Name(c.scheme));
    if (c.scheme == AuthScheme::Digest) {
        text += ' ';
        text += Name(c.algorithm);
        // Keeps a challenge that left the algorithm out apart from one that named MD5. Both are
        // computed the same way, but only a named algorithm is echoed in the header.
        if (!c.algorithmNamed) text += "(default)";
    }
    // The brackets make an empty value visible: Basic without a realm gives "realm=[]".
    text += " realm=[" + c.realm + "]";
    if (c.scheme == AuthScheme::Digest) text += " nonce=[" + c.nonce + "]";
    // `opaque` is optional: a challenge without one adds nothing here, while one that is present
    // but empty adds "opaque=[]".
    if (c.opaque) text += " opaque=[" + *c.opaque + "]";
    if (c.qopAuth) text += " qop";
    if (c.stale) text += " stale";
    return text;
}

// Lines come in the order the parser returns the challenges, so the expected lists check that
// order as well as the contents.
std::vector<std::string> DescribeAll(std::string_view value) {
    std::vector<std::string> lines;
    for (const AuthChallenge& c : ParseAuthChallenges(value)) lines.push_back(Describe(c));
    return lines;
}

// `value` is a std::string because some rows are put together at run time from the length limits.
// An empty `usable` means that the parser must return nothing for the text.
struct ParseCase {
    const char* name;
    std::string value;
    std::vector<std::string> usable;
};

std::ostream& operator<<(std::ostream& out, const ParseCase& c) { return out << c.name; }

class ChallengeParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ChallengeParseTest, KeepsTheUsableChallenges) {
    EXPECT_EQ(DescribeAll(GetParam().value), GetParam().usable) << "value: [" << GetParam().value << "]";
}

// Exactly as long as a parameter may be. LongestParameter uses it as it stands and must pass;
// OversizedNonce and OversizedRealm add one character and must fail.
const std::string kLongest(kMaxChallengeParameterLength, 'n');

// A comma separates both parameters and whole challenges, so the parser has to tell from what
// follows a word whether it is a parameter (blanks, then '=') or the next scheme; the rows with
// blanks around '=' and with several challenges pin this down. Refusal works per challenge: in
// UnterminatedQuote and OversizedNonce the Digest part is dropped and the Basic one beside it is
// kept. In OversizedValue the padding alone has kMaxChallengeLength characters, so the scheme and
// realm name in front push the text past the limit.
INSTANTIATE_TEST_SUITE_P(
    Texts, ChallengeParseTest,
    testing::Values(
        ParseCase{
            "Rfc2617",
            R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")",
            {"Digest MD5(default) realm=[testrealm@host.com] nonce=[dcd98b7102dd2f0e8b11d0f600bfb0c093] "
             "opaque=[5ccc069c403ebaf9f0171e9517f40e41] qop"}},
        ParseCase{"GStreamerStyle",
                  R"(Digest realm="IP Camera", nonce="abc")",
                  {"Digest MD5(default) realm=[IP Camera] nonce=[abc]"}},
        ParseCase{"Basic", R"(Basic realm="cam")", {"Basic realm=[cam]"}},
        ParseCase{"BasicWithoutRealm", "Basic", {"Basic realm=[]"}},
        ParseCase{"LowerCaseNames",
                  R"(digest REALM="r",NONCE="n", Algorithm=md5-SESS, QOP=AUTH)",
                  {"Digest MD5-sess realm=[r] nonce=[n] qop"}},
        ParseCase{"BlanksAroundEqualsAndCommas",
                  "Digest  realm = \"r\" ,\tnonce= n , algorithm =SHA-256 ,qop = \"auth\"",
                  {"Digest SHA-256 realm=[r] nonce=[n] qop"}},
        ParseCase{"EscapesInQuotedStrings",
                  R"(Digest realm="say \"hi\" \\ back", nonce="a\,b", opaque="\q")",
                  {R"(Digest MD5(default) realm=[say "hi" \ back] nonce=[a,b] opaque=[q])"}},
        ParseCase{"CommaInsideQuotes",
                  R"(Digest realm="a, nonce=x", nonce="real")",
                  {"Digest MD5(default) realm=[a, nonce=x] nonce=[real]"}},
        ParseCase{"UnquotedBase64Nonce",
                  "Digest realm=r, nonce=7ypf/xlj9XXw==, stale=TRUE",
                  {"Digest MD5(default) realm=[r] nonce=[7ypf/xlj9XXw==] stale"}},
        ParseCase{"NoCommasBetweenQuotedParameters",
                  R"(Digest realm="r" nonce="n")",
                  {"Digest MD5(default) realm=[r] nonce=[n]"}},
        ParseCase{
            "SeveralInOneValue",
            R"(Basic realm="b", Digest realm="d", nonce="1", algorithm=MD5, Digest realm="d", nonce="1", algorithm=SHA-256, qop=auth)",
            {"Basic realm=[b]", "Digest MD5 realm=[d] nonce=[1]", "Digest SHA-256 realm=[d] nonce=[1] qop"}},
        ParseCase{"UnknownSchemesAround",
                  "Negotiate YIIabc+/==, NTLM, Digest realm=\"d\", nonce=\"n\", Bearer x=y",
                  {"Digest MD5(default) realm=[d] nonce=[n]"}},
        ParseCase{"EmptyElements", ", ,Basic realm=x,, ,", {"Basic realm=[x]"}},
        ParseCase{"RepeatedParameterTakesTheLast",
                  R"(Digest nonce="old", realm="r", nonce="new")",
                  {"Digest MD5(default) realm=[r] nonce=[new]"}},
        ParseCase{"EmptyOpaqueIsEchoed",
                  R"(Digest realm="r", nonce="n", opaque="")",
                  {"Digest MD5(default) realm=[r] nonce=[n] opaque=[]"}},
        ParseCase{
            "StaleFalse", R"(Digest realm="r", nonce="n", stale=false)", {"Digest MD5(default) realm=[r] nonce=[n]"}},
        ParseCase{"QopAuthAmongOthers",
                  R"(Digest realm="r", nonce="n", qop="auth-int , auth")",
                  {"Digest MD5(default) realm=[r] nonce=[n] qop"}},
        ParseCase{"LongestParameter",
                  "Digest realm=r, nonce=\"" + kLongest + "\"",
                  {"Digest MD5(default) realm=[r] nonce=[" + kLongest + "]"}},
        // Unusable: each of these would fail the login or make us echo what we should not.
        ParseCase{"MissingNonce", R"(Digest realm="r", qop="auth")", {}},
        ParseCase{"EmptyNonce", R"(Digest realm="r", nonce="")", {}},
        ParseCase{"UnknownAlgorithm", R"(Digest realm="r", nonce="n", algorithm=SHA-512-256)", {}},
        ParseCase{"QopWithoutAuth", R"(Digest realm="r", nonce="n", qop="auth-int")", {}},
        ParseCase{"SessWithoutQop", R"(Digest realm="r", nonce="n", algorithm=MD5-sess)", {}},
        ParseCase{"ControlCharacterInNonce", std::string("Digest realm=\"r\", nonce=\"a\r\nX-Injected: 1\""), {}},
        ParseCase{"UnterminatedQuote", R"(Basic realm="b", Digest realm="r", nonce="n)", {"Basic realm=[b]"}},
        ParseCase{"EscapeAtTheEnd", "Digest realm=\"r\", nonce=\"n\\", {}},
        ParseCase{"ParameterBeforeAnyScheme", R"(realm="r", nonce="n")", {}},
        ParseCase{"OversizedNonce", "Digest realm=r, nonce=" + kLongest + "n, Basic realm=b", {"Basic realm=[b]"}},
        ParseCase{"OversizedRealm", "Digest realm=\"" + kLongest + "r\", nonce=n", {}},
        ParseCase{"OversizedValue", "Basic realm=\"" + std::string(kMaxChallengeLength, 'b') + "\"", {}},
        ParseCase{"Empty", "", {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// A random source that counts, so each drawn cnonce can be told apart and predicted.
struct CountingRandom {
    // The first draw, written as 16 hexadecimal digits, is the cnonce 000000000a4f113b that the
    // expected headers contain. Changing this start value changes the precomputed responses as
    // well.
    uint64_t next = 0x0a4f113b;
    uint64_t operator()() { return next++; }
};

// GoogleTest builds a new fixture for each test, so the request count and the random source start
// afresh every time and the expected numbers do not depend on test order.
class AuthorizationTest : public testing::Test {
protected:
    AuthorizationTest() : auth(CountingRandom{}) { auth.SetCredentials("Mufasa", "Circle Of Life"); }

    // The value of `name=` in a Digest header, quotes removed.
    static std::string Field(const std::string& header, const std::string& name) {
        // The leading ", " keeps a search for nonce from matching inside cnonce. It also means
        // that the first parameter, username, which follows "Digest " directly, cannot be looked
        // up here.
        size_t at = header.find(", " + name + "=");
        if (at == std::string::npos) return "(none)";
        // Steps over the comma, the blank, the name and the '='. For nc that is 2 + 3 = 5
        // characters.
        at += name.size() + 3;
        // The value ends at the next quote, so this suits values without escaped quotes.
        if (header[at] == '"') return header.substr(at + 1, header.find('"', at + 1) - at - 1);
        // For the last parameter find gives npos; the length is then larger than what is left, and
        // substr stops at the end of the header.
        return header.substr(at, header.find(',', at) - at);
    }

    // The URI is hashed into each response, so the precomputed ones below hold for this exact text
    // only.
    static constexpr const char* kUri = "rtsp://127.0.0.1:8554/dir/index.html";
    RtspAuthorization auth;
};

TEST_F(AuthorizationTest, WritesTheWholeDigestHeader) {
    ASSERT_TRUE(
        auth.Challenge(R"(Digest realm="testrealm@host.com", qop="auth,auth-int", )"
                       R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")"));
    // Responses worked out with Python's hashlib for method DESCRIBE and this URI.
    EXPECT_EQ(auth.Header("DESCRIBE", kUri),
              R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
              R"(uri="rtsp://127.0.0.1:8554/dir/index.html", response="fc853b95a0f02c21177006bc3064e345", )"
              R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", qop=auth, nc=00000001, cnonce="000000000a4f113b")");
    // Same challenge, method and URI, and the cnonce stays as well; only nc moves from 1 to 2. As
    // the count is part of the hash, the response must differ.
    EXPECT_EQ(auth.Header("DESCRIBE", kUri),
              R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
              R"(uri="rtsp://127.0.0.1:8554/dir/index.html", response="9fc8c8deeb3b6fb745cd69b7c8f15428", )"
              R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", qop=auth, nc=00000002, cnonce="000000000a4f113b")");
}

// A challenge without qop gets a header without qop, nc and cnonce. Algorithm and opaque are left
// out too, because this challenge named neither.
TEST_F(AuthorizationTest, WritesAnRfc2069HeaderWithoutQop) {
    ASSERT_TRUE(auth.Challenge(R"(Digest realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093")"));
    EXPECT_EQ(auth.Header("DESCRIBE", kUri),
              R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
              R"(uri="rtsp://127.0.0.1:8554/dir/index.html", response="5a770d744002c9cb1d3d4a2d9da0c9d1")");
}

TEST_F(AuthorizationTest, EchoesANamedAlgorithm) {
    ASSERT_TRUE(auth.Challenge(R"(Digest realm="r", nonce="n", algorithm=sha-256-SESS, qop=auth)"));
    // The challenge spells the name sha-256-SESS; the header carries the standard spelling, not
    // the server's letter case.
    EXPECT_EQ(Field(auth.Header("SETUP", kUri).value(), "algorithm"), "SHA-256-sess");
}

TEST_F(AuthorizationTest, CountsUpPerRequestAndStartsAgainWithANewNonce) {
    ASSERT_TRUE(auth.Challenge(R"(Digest realm="r", nonce="first", qop="auth")"));
    const std::string one = auth.Header("DESCRIBE", kUri).value();
    const std::string two = auth.Header("SETUP", kUri).value();
    const std::string three = auth.Header("PLAY", kUri).value();
    EXPECT_EQ(Field(one, "nc"), "00000001");
    EXPECT_EQ(Field(two, "nc"), "00000002");
    EXPECT_EQ(Field(three, "nc"), "00000003");
    EXPECT_EQ(Field(three, "cnonce"), Field(one, "cnonce"));  // one cnonce per nonce (a -sess key needs it)
    // Method and count both differ between these two requests, and both are hashed.
    EXPECT_NE(Field(two, "response"), Field(one, "response"));

    // The same nonce filed again (a repeated 401) does not start the count again.
    ASSERT_TRUE(auth.Challenge(R"(Digest realm="r", nonce="first", qop="auth")"));
    EXPECT_EQ(Field(auth.Header("PLAY", kUri).value(), "nc"), "00000004");

    ASSERT_TRUE(auth.Challenge(R"(Digest realm="r", nonce="second", qop="auth", stale=true)"));
    // The stale mark is kept with the held challenge, where a caller can read it.
    EXPECT_TRUE(auth.Held()->stale);
    const std::string fresh = auth.Header("PLAY", kUri).value();
    EXPECT_EQ(Field(fresh, "nonce"), "second");
    EXPECT_EQ(Field(fresh, "nc"), "00000001");
    // A new nonce draws once more from the counting source: 0x0a4f113b + 1 ends in 3c. A last
    // digit further on would mean that a draw was spent somewhere in between.
    EXPECT_EQ(Field(fresh, "cnonce"), "000000000a4f113c");

    // One request was already made on this nonce, these are 15 more, and the next is number 17,
    // which is 11 in hexadecimal. A decimal count would show 00000017.
    for (int i = 0; i < 15; ++i) auth.Header("GET_PARAMETER", kUri);
    EXPECT_EQ(Field(auth.Header("GET_PARAMETER", kUri).value(), "nc"), "00000011");  // hexadecimal
}

TEST_F(AuthorizationTest, QuotesTheUserNameAndRefusesControlCharacters) {
    ASSERT_TRUE(auth.Challenge(R"(Digest realm="r", nonce="n")"));
    // The challenge was filed before the credentials change and must stay held, or the next Header
    // call would have nothing to answer.
    auth.SetCredentials(R"(a"b\c)", "p");
    const std::string header = auth.Header("DESCRIBE", kUri).value();
    // Compared as raw text up to the first comma, because Field can neither find the first
    // parameter nor read past an escaped quote.
    EXPECT_EQ(header.substr(0, header.find(',')), R"(Digest username="a\"b\\c")");
    // Escaping belongs to the header only: the hash takes the user name as it was set, without the
    // added backslashes.
    EXPECT_EQ(Field(header, "response"),
              DigestResponse(DigestAlgorithm::Md5, R"(a"b\c)", "r", "p", "DESCRIBE", kUri, "n", "", 1, ""));

    auth.SetCredentials("a\r\nX-Injected: 1", "p");
    // A line break inside a value would end the header line and begin another one, so no header at
    // all is produced.
    EXPECT_EQ(auth.Header("DESCRIBE", kUri), std::nullopt);
    // Back to a plain name, so that the refusal that follows can only come from the URI.
    auth.SetCredentials("a", "p");
    EXPECT_EQ(auth.Header("DESCRIBE", "rtsp://h/\r\nX: 1"), std::nullopt);
}

struct BasicCase {
    const char* user;
    const char* password;
    const char* header;
};

// This table has no name function, so GoogleTest numbers its tests, and the printed user and
// password are what identify a row.
std::ostream& operator<<(std::ostream& out, const BasicCase& c) { return out << c.user << ':' << c.password; }

class BasicHeaderTest : public testing::TestWithParam<BasicCase> {};

TEST_P(BasicHeaderTest, EncodesUserColonPassword) {
    RtspAuthorization auth;
    auth.SetCredentials(GetParam().user, GetParam().password);
    ASSERT_TRUE(auth.Challenge(R"(Basic realm="cam")"));
    EXPECT_EQ(auth.Header("DESCRIBE", "rtsp://h/"), GetParam().header);
}

// Base64 turns three bytes into four characters, and the length of "user:password" modulo 3
// decides the padding. "Aladdin:open sesame" has 19 bytes, one over 18, so it ends in "==";
// "root:kelp" has 9 and needs none.
INSTANTIATE_TEST_SUITE_P(Credentials, BasicHeaderTest,
                         testing::Values(BasicCase{"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
                                         BasicCase{"root", "kelp", "Basic cm9vdDprZWxw"},
                                         BasicCase{"a", "", "Basic YTo="},  // each padding length
                                         BasicCase{"ab", "", "Basic YWI6"}, BasicCase{"", "", "Basic Og=="}));

TEST(RtspAuthorizationTest, SendsNothingBeforeAChallengeUnlessBasicIsPreferred) {
    RtspAuthorization auth;
    EXPECT_EQ(auth.Header("OPTIONS", "rtsp://h/"), std::nullopt);
    auth.SetCredentials("root", "kelp");
    // Having credentials is not enough: without a challenge or the preference there is no scheme
    // to send them with.
    EXPECT_EQ(auth.Header("OPTIONS", "rtsp://h/"), std::nullopt);
    auth.PreferBasic();
    EXPECT_EQ(auth.Header("OPTIONS", "rtsp://h/"), "Basic cm9vdDprZWxw");
    // The camera's own choice wins over the preference.
    ASSERT_TRUE(auth.Challenge(R"(Digest realm="r", nonce="n")"));
    // PreferBasic is still in force here, so the test shows that it only fills the gap until a
    // challenge is held.
    EXPECT_TRUE(auth.Header("OPTIONS", "rtsp://h/").value().starts_with("Digest "));
}

TEST(RtspAuthorizationTest, SendsNothingWithoutCredentials) {
    RtspAuthorization auth;
    // Whether a challenge is usable is judged from its text alone, so filing succeeds although no
    // credentials are set yet.
    ASSERT_TRUE(auth.Challenge(R"(Digest realm="r", nonce="n")"));
    EXPECT_EQ(auth.Header("DESCRIBE", "rtsp://h/"), std::nullopt);
}

// The same challenges in one value or in several headers, in every order: the strongest is
// held whatever the order, and a weaker usable one still counts as usable.
TEST(RtspAuthorizationTest, KeepsTheStrongestInAnyOrder) {
    std::array<std::string, 4> values = {
        R"(Basic realm="b")",
        R"(Digest realm="d", nonce="md5", algorithm=MD5, qop=auth)",
        R"(Digest realm="d", nonce="sha", algorithm=SHA-256, qop=auth)",
        R"(Digest realm="d", nonce="unusable", algorithm=SHA-512)",
    };
    // next_permutation stops after the last order in sorted sequence, so only a sorted start
    // visits all 4! = 24 orders.
    std::sort(values.begin(), values.end());
    do {
        RtspAuthorization separate;
        std::string joined;
        for (const std::string& value : values) {
            // The result says whether this value held something usable, not whether it is now the
            // held one. Basic gives true even when it comes after SHA-256; only the SHA-512 value
            // gives false.
            EXPECT_EQ(separate.Challenge(value), value.find("unusable") == std::string::npos) << value;
            joined += (joined.empty() ? "" : ", ") + value;
        }
        RtspAuthorization together;
        // One usable challenge in the joined value is enough for true, wherever the unusable one
        // stands.
        EXPECT_TRUE(together.Challenge(joined));
        for (const RtspAuthorization* auth : {&separate, &together}) {
            ASSERT_TRUE(auth->Held()) << joined;
            // Every Digest value has its own nonce, so the nonce tells which of them was kept.
            EXPECT_EQ(auth->Held()->nonce, "sha") << joined;
            EXPECT_EQ(auth->Held()->algorithm, DigestAlgorithm::Sha256) << joined;
        }
    } while (std::next_permutation(values.begin(), values.end()));
}

TEST(RtspAuthorizationTest, AWeakerChallengeTakesOverOnlyAfterForgetting) {
    RtspAuthorization auth;
    auth.SetCredentials("root", "kelp");
    ASSERT_TRUE(auth.Challenge(R"(Digest realm="d", nonce="n")"));
    // True although nothing changes: the Basic challenge is usable but weaker than the Digest one
    // already held.
    EXPECT_TRUE(auth.Challenge(R"(Basic realm="b")"));
    EXPECT_EQ(auth.Held()->scheme, AuthScheme::Digest);
    auth.ForgetChallenge();
    EXPECT_EQ(auth.Held(), std::nullopt);
    EXPECT_EQ(auth.Header("DESCRIBE", "rtsp://h/"), std::nullopt);
    EXPECT_TRUE(auth.Challenge(R"(Basic realm="b")"));
    EXPECT_EQ(auth.Header("DESCRIBE", "rtsp://h/"), "Basic cm9vdDprZWxw");
    // A refused challenge must not disturb the held one, so Basic is still there afterwards.
    EXPECT_FALSE(auth.Challenge(R"(Digest realm="d")"));  // no nonce
    EXPECT_EQ(auth.Held()->scheme, AuthScheme::Basic);
}

// A blocking TCP client on 127.0.0.1 for the login round trips below; every read is bounded.
class Connection {
public:
    // If the socket cannot be made, fd_ is -1, connect fails too and connected_ stays false; Ask
    // then returns an empty string, which fails the caller's status check.
    explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        // The limit of 5 seconds applies to each recv, not to a whole answer: a server that keeps
        // sending small pieces starts it again with every piece.
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() { close(fd_); }
    // The destructor closes the descriptor, so a copy would close the same number twice, perhaps
    // after it was given to another socket.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Sends `request` and returns the answer's header block (the body, if any, is read and
    /// dropped when it has a Content-Length), or what arrived before an error or time-out.
    std::string Ask(const std::string& request) {
        // MSG_NOSIGNAL turns writing to a connection the peer has closed into an error result;
        // otherwise SIGPIPE would end the whole test program. A partial send counts as a failure
        // too.
        if (!connected_ || send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return {};
        constexpr size_t kMaxAnswer = 65536;
        size_t end;
        // The buffer is searched before each read, so an answer that already arrived behind the
        // previous one is found without waiting for more bytes.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos && buffer_.size() < kMaxAnswer && Fill()) {
        }
        // Hands over the incomplete text for the failure message and leaves the buffer empty.
        if (end == std::string::npos) return std::exchange(buffer_, {});
        // Keeps the line end of the last header, so that in the returned block every line ends in
        // CRLF, and the erase after it also removes the blank line.
        std::string head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        const size_t body = ContentLength(head);
        while (buffer_.size() < body && body < kMaxAnswer && Fill()) {
        }
        // Removes no more than the body. Anything behind it belongs to the next answer on this
        // connection and stays for the next Ask.
        buffer_.erase(0, std::min(body, buffer_.size()));
        return head;
    }

    /// Every value of the header `name` (any case) in an answer's header block.
    static std::vector<std::string> Values(const std::string& head, std::string_view name) {
        std::vector<std::string> values;
        // Starting at the first line end skips the status line, which is not a header.
        size_t start = head.find("\r\n");
        // `start` is the line end in front of the line to read. In a complete block the last CRLF
        // has nothing behind it, which ends the loop; in a cut-off one `end` becomes npos, the
        // rest is read as the last line and the loop ends after it.
        while (start != std::string::npos && start + 2 < head.size()) {
            const size_t end = head.find("\r\n", start + 2);
            const std::string line = head.substr(start + 2, end - start - 2);
            const size_t colon = line.find(':');
            // The colon must stand right after a name of this length. That also makes the line
            // long enough for std::equal, which reads as many characters from it as the name has.
            // The casts are needed because tolower is undefined for negative char values.
            if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                values.push_back(line.substr(line.find_first_not_of(' ', colon + 1)));
            }
            start = end;
        }
        return values;
    }

private:
    bool Fill() {
        char chunk[4096];
        const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        // Zero means the peer closed the connection, a negative value an error or the time-out;
        // either one ends the loops in Ask.
        if (got <= 0) return false;
        buffer_.append(chunk, size_t(got));
        return true;
    }
    static size_t ContentLength(const std::string& head) {
        const auto values = Values(head, "Content-Length");
        return values.empty() ? 0 : size_t(std::stoul(values.front()));
    }

    int fd_;
    bool connected_ = false;
    // Bytes received but not yet handed out; kept between calls, since one read may bring more
    // than one answer.
    std::string buffer_;
};

// Text without a line end is returned whole, so an empty or cut-off answer shows up as a mismatch
// in the comparison.
std::string StatusLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// `schemes` is both the camera's argument and the test name. With "both" on offer, Digest is
// expected because it is the stronger.
struct LoginCase {
    const char* schemes;  // testcam --auth
    AuthScheme expected;
};

std::ostream& operator<<(std::ostream& out, const LoginCase& c) { return out << "--auth " << c.schemes; }

// Logins against independent servers: GStreamer's RTSP server (RFC 2069 Digest, no qop) and
// the test camera's MJPEG server (Python, qop=auth), both offering what `--auth` says.
class AuthorizationLoginTest : public testing::TestWithParam<LoginCase> {
protected:
    static void File(RtspAuthorization& auth, const std::string& head) {
        // Forgetting comes first because a held challenge is not replaced by a weaker one, so
        // leftovers from an earlier answer would win. Results of Challenge are ignored: a server
        // may offer schemes that are not usable, and the tests check Held afterwards.
        auth.ForgetChallenge();
        for (const std::string& value : Connection::Values(head, "WWW-Authenticate")) auth.Challenge(value);
    }
};

TEST_P(AuthorizationLoginTest, TheCameraTakesOurHeader) {
    TestCam camera({"--auth", GetParam().schemes});
    const std::string url = camera.RtspUrl();
    auto describe = [&](int cseq, const std::optional<std::string>& authorization) {
        std::string request =
            "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nAccept: application/sdp\r\n";
        if (authorization) request += "Authorization: " + *authorization + "\r\n";
        return request + "\r\n";
    };

    RtspAuthorization auth;
    auth.SetCredentials(TestCam::kUser, TestCam::kPassword);
    // All four RTSP requests share this connection, numbered by CSeq 1 to 4.
    Connection rtsp(camera.rtspPort());
    const std::string refused = rtsp.Ask(describe(1, std::nullopt));
    ASSERT_EQ(StatusLine(refused), "RTSP/1.0 401 Unauthorized") << refused;
    File(auth, refused);
    ASSERT_TRUE(auth.Held()) << refused;
    EXPECT_EQ(auth.Held()->scheme, GetParam().expected) << refused;
    // Two requests on one nonce: the count moving on must not spoil the second.
    for (int cseq : {2, 3}) {
        // Header gets the same method and URL as the request line, since Digest hashes both and
        // the server checks them against the request.
        const std::string answer = rtsp.Ask(describe(cseq, auth.Header("DESCRIBE", url)));
        EXPECT_EQ(StatusLine(answer), "RTSP/1.0 200 OK") << answer;
    }

    // The negative case: it answers the same challenge with another password. It follows two
    // accepted requests on the same connection, so it also shows that the server checks each
    // request and does not let the connection through once logged in.
    RtspAuthorization wrong;
    wrong.SetCredentials(TestCam::kUser, "not-the-password");
    File(wrong, refused);
    const std::string stillRefused = rtsp.Ask(describe(4, wrong.Header("DESCRIBE", url)));
    EXPECT_EQ(StatusLine(stillRefused), "RTSP/1.0 401 Unauthorized") << stillRefused;

    const std::string path = camera.MjpegUrl().substr(camera.MjpegUrl().find('/', 7));
    auto get = [&](const std::optional<std::string>& authorization) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (authorization) request += "Authorization: " + *authorization + "\r\n";
        return request + "\r\n";
    };
    // A second object, because the HTTP server issues its own challenge and the request count
    // belongs to the nonce it was made for.
    RtspAuthorization http;
    http.SetCredentials(TestCam::kUser, TestCam::kPassword);
    const std::string httpRefused = Connection(camera.httpPort()).Ask(get(std::nullopt));
    // Twelve characters cover the version and the status number, as in "HTTP/1.0 401", and leave
    // the reason text out of the comparison.
    ASSERT_EQ(StatusLine(httpRefused).substr(0, 12), "HTTP/1.0 401") << httpRefused;
    File(http, httpRefused);
    ASSERT_TRUE(http.Held()) << httpRefused;
    EXPECT_EQ(http.Held()->scheme, GetParam().expected) << httpRefused;
    for (int i = 0; i < 2; ++i) {
        // Each request opens a new connection, while `http` lives on, so with Digest the second
        // one goes out with count 2 on the same nonce.
        const std::string answer = Connection(camera.httpPort()).Ask(get(http.Header("GET", path)));
        EXPECT_EQ(StatusLine(answer).substr(0, 12), "HTTP/1.0 200") << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, AuthorizationLoginTest,
                         testing::Values(LoginCase{"basic", AuthScheme::Basic}, LoginCase{"digest", AuthScheme::Digest},
                                         LoginCase{"both", AuthScheme::Digest}),
                         [](const testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.schemes); });

}  // namespace
