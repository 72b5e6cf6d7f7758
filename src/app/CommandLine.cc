/*
 * Turns the argument list into job requests and run settings, and prints the usage and version
 * texts. The words are read from left to right: an option changes the running settings, and a host
 * takes a copy of them, so an option affects the hosts after it. Two tables hold the options, and
 * both the parser and the usage text work from them. Checks that involve several options wait
 * until the whole line is read; then the shard's share of the hosts is picked. The later helpers,
 * which do not depend on a parse, do the shard arithmetic and turn one job's options into a stream
 * specification.
 */
#include "app/CommandLine.h"

#include <netdb.h>
#include <netinet/in.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "analysis/AnalyserKind.h"
#include "app/OutputNames.h"
#include "app/TransportWords.h"
#include "camera/PlainStreamSpecification.h"
#include "camera/TarnLiveStreamSpecification.h"
#include "common/Hashmod.h"
#include "common/TextHelpers.h"

namespace {

// Also the status of a shard that is left without jobs: that is an empty run, not a refused
// command line.
constexpr int kUsageStatus = 0;

/// An exit status ends the parse; nothing means go on.
using Outcome = std::optional<int>;

// What is carried from word to word. `options` holds the settings as they stand at this point of
// the line; AddHosts copies them into each request, so later changes leave earlier hosts alone.
struct Parser {
    JobOptions options;
    CommandLineResult result;
    uint32_t previous = 0;  // network byte order
    FILE* out;              // the usage text
    FILE* err;              // every message about the line
    const HostResolver* resolve = nullptr;
    bool shardGiven = false;  // --shard, even as 1/1: --shard-by needs it
};

/// A whole decimal integer (optional sign, nothing after it) within [low, high]. A typo must
/// not turn into 0 or into the low bits of something larger: a bounded run would become endless.
std::optional<int64_t> ReadInteger(const char* text, int64_t low, int64_t high) {
    // strtoll would skip leading white space and read empty text as 0; both are refused here
    // instead.
    if (text[0] == '\0' || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text, &end, 10);
    // A number beyond 64 bits is clamped by strtoll and shows only in errno, which is why errno is
    // cleared first. For "12x" the end pointer stops at the x, and the text is refused.
    if (*end != '\0' || errno == ERANGE || number < low || number > high) return std::nullopt;
    return number;
}

Outcome BadNumber(Parser& p, char letter, const char* value) {
    fprintf(p.err, "Not a valid value for -%c: %s\n", letter, value);
    return kRefusedStatus;
}

/// An int32 option field: any value of the type, refused when it is not a number.
template <char Letter, int32_t JobOptions::*Field>
Outcome SetInt32(Parser& p, const char* value) {
    // The letter and the field are template arguments because a handler is a plain function
    // pointer and cannot carry data of its own.
    const auto number = ReadInteger(value, INT32_MIN, INT32_MAX);
    if (!number) return BadNumber(p, Letter, value);
    p.options.*Field = int32_t(*number);
    return {};
}

// True for empty text. IsFramerate relies on that for its empty forms, and ReadCount has to test
// for emptiness itself.
bool AllDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

/// Empty, "25", "30000/1001" or "/2".
bool IsFramerate(std::string_view text) {
    // In "30000/1001" both sides of the slash are digits, so it passes. "/2" passes because the
    // part before the slash may be empty; "25/" fails because the part after it may not.
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return AllDigits(text);
    std::string_view denominator = text.substr(slash + 1);
    return AllDigits(text.substr(0, slash)) && !denominator.empty() && AllDigits(denominator);
}

// The format must have exactly one %s, which takes the value.
Outcome Fatal(Parser& p, const char* format, const char* value) {
    fprintf(p.err, format, value);
    return kRefusedStatus;
}

Outcome SetAnalysers(Parser& p, const char* value) {
    // A later -a replaces the list rather than adding to it. Hosts already read keep the list they
    // copied.
    p.options.analysers.clear();
    std::vector<std::string> names;
    Split(value, names, ',');
    for (const std::string& name : names) {
        const rtp_debug::AnalyserKind* kind = rtp_debug::FindAnalyser(name);
        // One unknown name refuses the whole line, so it does not matter that names before it are
        // already in the list.
        if (kind == nullptr) {
            fprintf(p.err, "Unsupported analysers in: %s. Allowed values: ", value);
            for (const rtp_debug::AnalyserKind* analyser : rtp_debug::AnalysersByNumber())
                fprintf(p.err, "%s ", analyser->name);
            fprintf(p.err, "\n");
            return kRefusedStatus;
        }
        p.options.analysers.push_back(kind);
    }
    return {};
}

struct NamedCode {
    const char* name;
    int32_t code;
    size_t prefix;  // 0: the whole word must match; else only its first `prefix` characters
};

constexpr std::array<NamedCode, 3> kEncodings = {
    {{"h264", int32_t(kCodecH264), 0}, {"h265", int32_t(kCodecH265), 0}, {"jpeg", int32_t(kCodecJpeg), 0}}};

template <size_t N>
std::optional<int32_t> FindCode(const std::array<NamedCode, N>& table, std::string_view word) {
    for (const NamedCode& row : table) {
        // With a prefix of 0 the whole word must be equal; otherwise only that many leading
        // characters are compared and the rest of the word is ignored. The first row that fits
        // wins.
        if (row.prefix == 0 ? word == row.name : word.substr(0, row.prefix) == row.name) return row.code;
    }
    return std::nullopt;
}

using OptionHandler = Outcome (*)(Parser&, const char* value);

/// The analysers, one line each after the -a line of the usage text.
void ListAnalysers(FILE* out) {
    // Each entry begins with a line break instead of ending with one: the option's own line is
    // still open when this is called, and PrintUsage closes the last line.
    for (const rtp_debug::AnalyserKind& analyser : rtp_debug::AllAnalysers()) {
        const std::string label = std::string(analyser.name) + ":";
        fprintf(out, "\n      %-13s%s", label.c_str(), analyser.help);
    }
}

/// "udp, udpm (multicast), tcp, http (multipart JPEG) (tcp)": the -s words and the default.
void ListTransports(FILE* out) {
    const char* separator = "";
    for (const TransportWords& row : AllTransportWords()) {
        fprintf(out, "%s%s", separator, row.option);
        if (row.usageNote != nullptr) fprintf(out, " (%s)", row.usageNote);
        separator = ", ";
    }
    // The default is read from a freshly made specification, so the usage text follows if that
    // default changes.
    if (const TransportWords* preset = FindTransportWords(StreamSpecification().transport))
        fprintf(out, " (%s)", preset->option);
}

/// One option letter: whether it takes the next argument, its line in the usage text (null when
/// it has none), what it does, and what the usage text lists after its line (may be null).
struct OptionRow {
    char letter;
    bool takesValue;
    const char* usage;
    // Called with a null value when takesValue is false, so the handler of a switch must not read
    // it.
    OptionHandler handler;
    void (*list)(FILE* out) = nullptr;
};

// In the order of the usage text.
constexpr OptionRow kOptions[] = {
    {'a', true,
     "  -a analysers     Comma-separated list of analysers (none).\n"
     "                   Supported analysers:",
     SetAnalysers, ListAnalysers},
    {'M', false, "  -M               Print videoframe info (none)",
     [](Parser& p, const char*) -> Outcome {
         p.options.frameMonitor = true;
         return {};
     }},
    {'s', true, "  -s streaming     ",
     [](Parser& p, const char* value) -> Outcome {
         const TransportWords* row = ParseTransportWord(value);
         if (row == nullptr) return Fatal(p, "Unsupported transport: %s\n", value);
         p.options.stream.transport = int32_t(row->transport);
         return {};
     },
     ListTransports},
    {'e', true, "  -e encoding      jpeg, h264, h265 (h264)",
     [](Parser& p, const char* value) -> Outcome {
         std::optional<int32_t> code = FindCode(kEncodings, value);
         if (!code) return Fatal(p, "Unsupported encoding: %s\n", value);
         p.options.encoding = *code;
         return {};
     }},
    {'f', true, "  -f fps           Framerate (camera-default)",
     [](Parser& p, const char* value) -> Outcome {
         // The text is kept as given, so a fraction such as 30000/1001 is not rounded. Empty text
         // passes too.
         if (!IsFramerate(value)) return Fatal(p, "Not a valid framerate: %s\n", value);
         p.options.framerate = value;
         return {};
     }},
    {'r', true, "  -r XxY           Image resolution (camera-default)",
     [](Parser& p, const char* value) -> Outcome {
         p.options.resolution = value;
         return {};
     }},
    {'c', true, "  -c compression   Compression value to use 0..100 (camera-default)",
     SetInt32<'c', &JobOptions::compression>},
    {'t', true, "  -t Kbps          Target bitrate (camera-default)", SetInt32<'t', &JobOptions::targetBitrate>},
    {'m', true, "  -m Kbps          Max bitrate (camera-default)", SetInt32<'m', &JobOptions::maxBitrate>},
    {'o', true, "  -o bitrate_priority    none, framerate, quality (camera-default)",
     [](Parser& p, const char* value) -> Outcome {
         // Index 0 means "not given" and cannot be chosen by name.
         for (size_t index = 1; index < kBitratePriorityNames.size(); ++index) {
             // The position in the name table is the stored code, so the order of the names there
             // matters.
             if (std::strcmp(value, kBitratePriorityNames[index]) == 0) {
                 p.options.bitratePriority = int32_t(index);
                 return {};
             }
         }
         return Fatal(p, "No such bitrate priority: %s\n", value);
     }},
    {'g', true, "  -g gop           GOP length (camera-default)", SetInt32<'g', &JobOptions::gopLength>},
    {'n', true, "  -n X             Quit after X frames (run endless)",
     [](Parser& p, const char* value) -> Outcome {
         // Read as 64 bits, and negative counts are refused.
         const auto frames = ReadInteger(value, 0, INT64_MAX);
         if (!frames) return BadNumber(p, 'n', value);
         p.options.frameLimit = *frames;
         return {};
     }},
    {'F', true, "  -F name          Write to filename 'Name'; one per stream, name-ADDRESS.ext (stdout)",
     [](Parser& p, const char* value) -> Outcome {
         p.options.fileName = value;
         return {};
     }},
    {'p', true, "  -p path          Write to path 'path' (current directory)",
     [](Parser& p, const char* value) -> Outcome {
         p.options.path = value;
         return {};
     }},
    {'U', true, "  -U username      (root)",
     [](Parser& p, const char* value) -> Outcome {
         p.options.user = value;
         return {};
     }},
    {'P', true, "  -P password      (kelp)",
     [](Parser& p, const char* value) -> Outcome {
         p.options.password = value;
         return {};
     }},
    {'S', true, "  -S recv_bufsize  Socket receive buffer size (OS default)",
     [](Parser& p, const char* value) -> Outcome {
         const auto size = ReadInteger(value, INT32_MIN, INT32_MAX);
         if (!size) return BadNumber(p, 'S', value);
         // A size of 0 is accepted but stores nothing, which leaves the receive buffer as it was,
         // by default that of the system.
         if (*size != 0) p.result.receiveBufferSize = int32_t(*size);
         return {};
     }},
    {'E', true, "  -E seconds       End after specified time (run endless)",
     [](Parser& p, const char* value) -> Outcome {
         const auto seconds = ReadInteger(value, INT64_MIN, INT64_MAX);
         if (!seconds) return BadNumber(p, 'E', value);
         // A number below 1 is told and skipped and the parse goes on, while text that is no
         // number is refused above. An earlier valid -E stays in force.
         if (*seconds < 1) {
             fprintf(p.err, "Incorrect timeout value ignored\n");
         } else {
             p.result.runTimeSeconds = *seconds;
         }
         return {};
     }},
    {'u', true, "  -u url           User-specified URL. Overrules e,f,r,c,t,m,o,g (none)",
     [](Parser& p, const char* value) -> Outcome {
         p.options.url = value;
         return {};
     }},
    {'T', true, "  -T medianame     Track. Use in conjuction with -u (first server supplied media)",
     [](Parser& p, const char* value) -> Outcome {
         p.options.stream.mediaName = value;
         return {};
     }},
    {'x', true, "  -x port          Alternative RTSP port (554)",
     [](Parser& p, const char* value) -> Outcome {
         // Port 0 is refused along with anything that does not fit 16 bits.
         const auto port = ReadInteger(value, 1, 65535);
         if (!port) return BadNumber(p, 'x', value);
         p.options.rtspPort = int32_t(*port);
         return {};
     }},
    {'h', false, nullptr,
     [](Parser& p, const char*) -> Outcome {
         // Returning a status ends the parse at once, so hosts and options after -h are not looked
         // at.
         PrintUsage(p.out);
         return kUsageStatus;
     }},
    {'C', false, nullptr,
     [](Parser& p, const char*) -> Outcome {
         // Told, but not an error: the parse continues with the next word.
         fprintf(p.err, "Sorry, client-side multicast address not supported\n");
         return {};
     }},
};

/// A decimal number with nothing after it; false for empty text, junk, NaN and infinities.
bool ReadNumber(const char* text, double& value) {
    // As in ReadInteger, strtod would skip leading white space and take empty text as 0. On
    // failure `value` is left untouched.
    if (text[0] == '\0' || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    // strtod reads "nan" and "inf" and turns 1e999 into infinity. A NaN would also slip through
    // the range tests of the callers, since every comparison with it is false.
    if (*end != '\0' || !std::isfinite(number)) return false;
    value = number;
    return true;
}

/// Digits only, at most `limit`.
bool ReadCount(std::string_view text, uint64_t limit, uint64_t& value) {
    // At most 12 characters, so the sum stays below 1000000000000 and cannot overflow 64 bits
    // before it is compared with the limit. Leading zeros count as characters.
    if (text.empty() || !AllDigits(text) || text.size() > 12) return false;
    uint64_t number = 0;
    for (char c : text) number = number * 10 + uint64_t(c - '0');
    if (number > limit) return false;
    value = number;
    return true;
}

Outcome BadValue(Parser& p, const char* option, const char* value) {
    fprintf(p.err, "Not a valid value for --%s: %s\n", option, value);
    return kRefusedStatus;
}

// Interval lines come at most ten times a second per stream (more would swamp a run of many
// streams with lines); the longest interval, a day, the largest reorder window, ten seconds,
// and the longest silence before a stream is down, a day, are far beyond any use and keep the
// arithmetic on them small.
constexpr double kMinIntervalSeconds = 0.1;
constexpr double kMaxIntervalSeconds = 86400;
constexpr uint64_t kMaxReorderWindowMs = 10000;
constexpr double kMaxDownAfterSeconds = 86400;
constexpr double kMaxRetrySeconds = 3600;
constexpr uint64_t kMaxPort = 65535;

/// A refused value and what was wrong with it.
Outcome BadValue(Parser& p, const char* option, const char* value, const char* expected) {
    fprintf(p.err, "Not a valid value for --%s: %s (%s)\n", option, value, expected);
    return kRefusedStatus;
}

/// "PORT", ":PORT" or "a.b.c.d:PORT". Without an address only this machine may connect: the
/// metrics name every camera, and serving them to the network must be asked for.
Outcome SetListen(Parser& p, const char* value) {
    const std::string_view text(value);
    const size_t colon = text.rfind(':');
    const std::string_view portText = colon == std::string_view::npos ? text : text.substr(colon + 1);
    uint64_t port = 0;
    if (!ReadCount(portText, kMaxPort, port) || port == 0)
        return BadValue(p, "listen", value, "a port 1..65535 expected");
    // In network byte order, the form inet_pton writes too, so both ways of setting it agree.
    uint32_t address = htonl(INADDR_LOOPBACK);
    if (colon != std::string_view::npos && colon > 0) {
        const std::string host(text.substr(0, colon));
        if (inet_pton(AF_INET, host.c_str(), &address) != 1)
            return BadValue(p, "listen", value, "an IPv4 address expected before the port");
    }
    // Stored only after port and address have both passed. The listen flag is what the checks at
    // the end of the parse look for.
    p.result.monitor.listen = true;
    p.result.monitor.address = address;
    p.result.monitor.port = uint16_t(port);
    return {};
}

/// A number option with the range it must lie in, stored into `field`.
Outcome SetLimit(Parser& p, const char* option, const char* value, double low, double high,
                 std::optional<double>& field) {
    double number = 0;
    // Both bounds are allowed values: --max-loss takes 0 and 100. The field is optional, so a
    // limit of 0 differs from no limit at all.
    if (!ReadNumber(value, number) || number < low || number > high) return BadValue(p, option, value);
    field = number;
    return {};
}

/// A long option: takes a value, given as the next argument or after '=', unless it is a switch.
struct LongOptionRow {
    // The name is without its dashes. takesValue defaults to true, so a row for a switch has to
    // end with false.
    const char* name;
    const char* usage;
    OptionHandler handler;
    bool takesValue = true;
};

// A finite bound that stands for none, so that SetLimit needs no separate case for options with
// only a lower bound.
constexpr double kNoUpperLimit = 1e12;

constexpr LongOptionRow kLongOptions[] = {
    {"json", "  --json FILE          Write results as JSON Lines to FILE, - for stdout (none)",
     [](Parser& p, const char* value) -> Outcome {
         // Empty text can come from "--json=" or from an empty argument. It is refused because an
         // empty name elsewhere means that --json was not given.
         if (value[0] == '\0') return BadValue(p, "json", value);
         p.result.jsonFile = value;
         return {};
     }},
    {"interval", "  --interval SECONDS   With --json, also a line per stream every SECONDS (end only)",
     [](Parser& p, const char* value) -> Outcome {
         double seconds = 0;
         // Both ends of the range are allowed. Zero is not: without the option the field stays at
         // a value that means no interval lines, and the check for --json tests for more than 0.
         if (!ReadNumber(value, seconds) || seconds < kMinIntervalSeconds || seconds > kMaxIntervalSeconds)
             return BadValue(p, "interval", value);
         p.result.intervalSeconds = seconds;
         return {};
     }},
    {"max-loss", "  --max-loss PERCENT   Exit status 3 when a stream loses more packets (none)",
     [](Parser& p, const char* value) -> Outcome {
         return SetLimit(p, "max-loss", value, 0, 100, p.result.thresholds.maxLossPercent);
     }},
    {"min-fps", "  --min-fps FPS        Exit status 3 when a stream has fewer frames per second (none)",
     [](Parser& p, const char* value) -> Outcome {
         return SetLimit(p, "min-fps", value, 0, kNoUpperLimit, p.result.thresholds.minFps);
     }},
    {"max-jitter", "  --max-jitter MS      Exit status 3 when a stream has more jitter (none)",
     [](Parser& p, const char* value) -> Outcome {
         return SetLimit(p, "max-jitter", value, 0, kNoUpperLimit, p.result.thresholds.maxJitterMs);
     }},
    {"max-gop", "  --max-gop SECONDS    Exit status 3 when a stream has a longer key-frame interval (none)",
     [](Parser& p, const char* value) -> Outcome {
         return SetLimit(p, "max-gop", value, 0, kNoUpperLimit, p.result.thresholds.maxGopSeconds);
     }},
    {"frozen-after", "  --frozen-after SECONDS A picture unchanged for SECONDS is frozen (10)",
     [](Parser& p, const char* value) -> Outcome {
         double seconds = 0;
         // Zero is excluded here, since a picture would then count as frozen without having stood
         // still.
         if (!ReadNumber(value, seconds) || seconds <= 0 || seconds > kMaxDownAfterSeconds)
             return BadValue(p, "frozen-after", value, "a number above 0 and at most 86400 expected");
         p.options.frozenAfterSeconds = seconds;
         return {};
     }},
    {"no-findings", "  --no-findings        No findings after the closing table (on)",
     [](Parser& p, const char*) -> Outcome {
         p.result.findings = false;
         return {};
     },
     false},
    {"reorder-window", "  --reorder-window MS  UDP packets put back in order within MS, 0 = off (50; tcp 0)",
     [](Parser& p, const char* value) -> Outcome {
         uint64_t ms = 0;
         if (!ReadCount(value, kMaxReorderWindowMs, ms)) return BadValue(p, "reorder-window", value);
         p.options.reorderWindowMs = int32_t(ms);
         return {};
     }},
    {"shard", "  --shard K/N          Run only the K-th of N equal slices of the hosts (all)",
     [](Parser& p, const char* value) -> Outcome {
         const std::string_view text(value);
         const size_t slash = text.find('/');
         uint64_t index = 0;
         uint64_t count = 0;
         // "2/4" gives index 2 and count 4. "0/4", "5/4" and "2" are refused. A count of 0 cannot
         // pass, because the index must be at least 1 and no more than the count.
         if (slash == std::string_view::npos || !ReadCount(text.substr(0, slash), kMaxJobRequests, index) ||
             !ReadCount(text.substr(slash + 1), kMaxJobRequests, count) || index < 1 || index > count)
             return BadValue(p, "shard", value);
         p.result.shard = Shard{uint32_t(index), uint32_t(count)};
         // Needed because 1/1 selects all hosts and so cannot be told from the absence of --shard
         // by its effect.
         p.shardGiven = true;
         return {};
     }},
    {"shard-by", "  --shard-by hash      With --shard, pick the hosts by MD5 as Prometheus hashmod does (slices)",
     [](Parser& p, const char* value) -> Outcome {
         // The default way of sharing has no name here; leaving the option out selects it.
         if (std::strcmp(value, "hash") != 0) return BadValue(p, "shard-by", value, "hash is the only choice");
         p.result.shardBy = ShardBy::Hash;
         return {};
     }},
    {"tag", "  --tag                Start analyser and frame lines with [JOB ADDRESS] (off)",
     [](Parser& p, const char*) -> Outcome {
         p.options.tag = true;
         return {};
     },
     false},
    {"listen", "  --listen ADDR:PORT   Run until stopped, serving metrics; PORT alone means 127.0.0.1 (off)",
     SetListen},
    {"targets", "  --targets FILE       With --listen, also the hosts of FILE, Prometheus file_sd JSON (none)",
     [](Parser& p, const char* value) -> Outcome {
         if (value[0] == '\0') return BadValue(p, "targets", value);
         p.result.monitor.targetsFile = value;
         return {};
     }},
    {"probe-any", "  --probe-any          With --listen, /probe may connect to hosts not listed (off)",
     [](Parser& p, const char*) -> Outcome {
         p.result.monitor.probeAny = true;
         return {};
     },
     false},
    {"down-after", "  --down-after SECONDS A stream without a frame for SECONDS is down (10)",
     [](Parser& p, const char* value) -> Outcome {
         double seconds = 0;
         if (!ReadNumber(value, seconds) || seconds <= 0 || seconds > kMaxDownAfterSeconds)
             return BadValue(p, "down-after", value, "a number above 0 and at most 86400 expected");
         p.result.monitor.downAfterSeconds = seconds;
         return {};
     }},
    {"retry-max", "  --retry-max SECONDS  With --listen, the longest wait before connecting again (60)",
     [](Parser& p, const char* value) -> Outcome {
         double seconds = 0;
         if (!ReadNumber(value, seconds) || seconds < 1 || seconds > kMaxRetrySeconds)
             return BadValue(p, "retry-max", value, "a number from 1 to 3600 expected");
         p.result.monitor.retryMaxSeconds = seconds;
         return {};
     }},
};

constexpr const char* kLongOptionNote =
    "  --version            Print the version and exit\n"
    "  Long options with a value also take it as --option=value.";

constexpr const char* kExitStatusText =
    "\n"
    "Exit status:\n"
    "  0    the run ended and every stream delivered frames; also after -h and --version\n"
    "  1    the network thread could not start\n"
    "  2    the run ended, but a stream delivered no frame or was given up (each told on\n"
    "       standard error)\n"
    "  3    a stream missed --max-loss, --min-fps, --max-jitter or --max-gop (told on standard\n"
    "       error); wins over 2\n"
    "  255  the command line, an output file or the set-up was refused (told on standard error)\n";

#ifndef VIDSONDE_VERSION
#define VIDSONDE_VERSION "unknown"
#endif
#ifndef VIDSONDE_GIT_REVISION
#define VIDSONDE_GIT_REVISION ""
#endif

// The whole name must match: an abbreviation such as "--int" is unknown. Null when there is no
// such row.
const LongOptionRow* FindLongOption(std::string_view name) {
    for (const LongOptionRow& row : kLongOptions) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

const OptionRow* FindOption(char letter) {
    for (const OptionRow& row : kOptions) {
        if (row.letter == letter) return &row;
    }
    return nullptr;
}

constexpr const char* kUsageHead =
    "Usage: vidsonde [options] host [[options] host ...]\n"
    "\n"
    "Connect to one or more Tarn RTP streams and dump RTP/H.264 analysis information\n"
    "until Enter is pressed (only when standard input is a terminal), the time of -E or\n"
    "the frames of -n are reached, or a signal (Ctrl-C) stops the run.\n"
    "While it runs, standard error tells when a stream plays and when one is restarted;\n"
    "on a terminal it also shows a status line (streams playing, fps, lost, restarts, time).\n"
    "\n"
    "Examples:\n"
    "\n"
    "- Dump RTP info to stdout of default stream from 192.168.0.90, 91 and 92:\n"
    "  vidsonde -a dumprtp -F - 192.168.0.90 91 92\n"
    "\n"
    "- Dump RTP info of 640x480 stream from two cameras, each to it's own file:\n"
    "  vidsonde -a dumprtp -r 640x480 -F file1.txt 192.168.0.90 -F file2.txt 91\n"
    "\n"
    "- Don't dump anything, just put a load on the camera\n"
    "  vidsonde 192.168.0.90\n"
    "\n"
    "- Dump frames and packet loss\n"
    "  vidsonde -s udp -a rtpseqalarm -M 192.168.0.90\n"
    "\n"
    "Options (default value):\n";

/// Reads up to four '.'-separated decimal numbers and puts them into the lowest bytes of
/// address (host order), the last number lowest. Returns the count of characters the numbers
/// and the dots between them took; nothing when a number does not fit a byte, since taking
/// its low bits would send traffic to an address nobody asked for.
std::optional<size_t> ScanAddress(std::string_view text, uint32_t& address) {
    constexpr uint32_t kMaxOctet = 255;
    constexpr size_t kMaxOctetDigits = 3;
    std::array<uint32_t, 4> numbers{};
    size_t count = 0;
    size_t used = 0;
    // Each round reads one number, preceded by a dot except in the first round, and moves `used`
    // only when digits were found. In "10.0." it stays at 4, before the last dot, so the caller
    // sees that text is left over.
    while (count < numbers.size()) {
        size_t start = used;
        if (count > 0) {
            if (start >= text.size() || text[start] != '.') break;
            ++start;
        }
        size_t end = start;
        uint32_t value = 0;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
            value = value * 10 + uint32_t(text[end] - '0');
            ++end;
            // Tested after each digit, so a long run of digits is refused before the value can
            // overflow. The digit count also refuses "0001", whose value would fit.
            if (value > kMaxOctet || end - start > kMaxOctetDigits) return std::nullopt;
        }
        if (end == start) break;
        numbers[count++] = value;
        used = end;
    }
    for (size_t i = 0; i < count; ++i) {
        unsigned shift = unsigned(8 * (count - 1 - i));
        address = (address & ~(0xffu << shift)) | (numbers[i] << shift);
    }
    return used;
}

/// Letters, digits, '-' and '.', with a letter somewhere: not an address or a range.
bool IsHostName(std::string_view text) {
    constexpr size_t kMaxHostName = 253;
    if (text.empty() || text.size() > kMaxHostName) return false;
    bool letter = false;
    for (char c : text) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            letter = true;
        } else if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
            return false;
        }
    }
    return letter;
}

Outcome AddHosts(Parser& p, const char* text) {
    // The address forms are tried first, so the resolver is asked only about text that is neither
    // an address nor a range.
    HostRange range = ParseHostRange(text, p.previous);
    // A camera's name: one job for the address it has now.
    if (range.first == 0 && p.resolve != nullptr && IsHostName(text)) {
        const auto address = (*p.resolve)(text);
        if (!address) {
            fprintf(p.err, "'%s' is not a known host name\n", text);
            return kRefusedStatus;
        }
        range = {*address, *address};
    }
    if (range.first == 0) {
        fprintf(p.err, "'%s' is not a valid IP address or -range specification\n", text);
        return kRefusedStatus;
    }
    uint32_t first = ntohl(range.first);
    uint32_t last = ntohl(range.last);
    if (last < first) {
        fprintf(p.err, "'%s' is a range that ends before it starts\n", text);
        return kRefusedStatus;
    }
    {
        // Counted in 64 bits, since a range over all addresses would overflow 32. The limit is
        // tested before the loop, so a huge range adds nothing.
        uint64_t count = uint64_t(last) - first + 1;
        if (p.result.requests.size() + count > kMaxJobRequests) {
            fprintf(p.err, "Too many hosts at '%s': at most %zu jobs\n", text, kMaxJobRequests);
            return kRefusedStatus;
        }
        for (uint64_t address = first; address <= last; ++address) {
            p.result.requests.push_back(JobRequest{htonl(uint32_t(address)), p.options, p.result.requests.size()});
        }
    }
    // The first address, not the last, completes the next short form.
    p.previous = range.first;
    return {};
}

// Returns a result that holds nothing but the status, so requests read before the parse ended do
// not reach the caller.
CommandLineResult Exit(FILE* out, FILE* err, int status) {
    fflush(out);
    fflush(err);
    CommandLineResult result;
    result.exitStatus = status;
    return result;
}

}  // namespace

HostRange ParseHostRange(std::string_view text, uint32_t previous) {
    uint32_t start = ntohl(previous);
    const std::optional<size_t> used = ScanAddress(text, start);
    if (!used) return {};
    // All of the text was used, so it is a single address, returned as a range of one.
    if (*used == text.size()) return {htonl(start), htonl(start)};
    if (text[*used] != '-') return {};
    // The second half completes the first address, not the previous one.
    uint32_t end = start;
    std::string_view rest = text.substr(*used + 1);
    // Also true when ScanAddress returns nothing, because an empty optional differs from any size.
    // A number too large and text left after the range both end here. Whether the end lies before
    // the start is left to AddHosts.
    if (ScanAddress(rest, end) != rest.size()) return {};
    return {htonl(start), htonl(end)};
}

JobOptions DefaultJobOptions() {
    JobOptions options;
    // These are starting values: -U and -P replace them for the hosts that follow. A variable that
    // is not set leaves the built-in default.
    if (const char* user = std::getenv("VIDSONDE_USER")) options.user = user;
    if (const char* password = std::getenv("VIDSONDE_PASSWORD")) options.password = password;
    return options;
}

std::optional<uint32_t> ResolveHostName(const char* name) {
    // IPv4 only, because an address is held in 32 bits throughout. Naming one socket type keeps
    // getaddrinfo from listing each address once per type.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    std::optional<uint32_t> address;
    // Only the first address found is used. It is already in network byte order, as AddHosts
    // expects, and is copied out before the list is freed.
    if (found->ai_family == AF_INET && found->ai_addr != nullptr)
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return address;
}

CommandLineResult ParseCommandLine(int argc, const char* const argv[], FILE* out, FILE* err,
                                   const HostResolver& resolve) {
    Parser p{DefaultJobOptions(), {}, 0, out, err, &resolve};
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // Anything without a leading dash is a host, an address or a range. A value that belongs
        // to an option never gets here, as the option has already moved `i` past it.
        if (argument[0] != '-') {
            if (Outcome status = AddHosts(p, argument)) return Exit(out, err, *status);
            continue;
        }
        if (std::strcmp(argument, "--version") == 0) {
            PrintVersion(out);
            return Exit(out, err, kUsageStatus);
        }
        // Long options are dealt with before the test for an option that ends the line, so a
        // switch such as --tag may come last.
        if (argument[1] == '-') {
            const std::string_view word(argument + 2);
            const size_t equals = word.find('=');
            // Without an equals sign the position is npos and substr takes the whole word.
            const std::string name(word.substr(0, equals));
            const LongOptionRow* row = FindLongOption(name);
            if (row == nullptr) {
                // Not ignored like an unknown letter: its value would be taken for a host.
                fprintf(err, "Unknown option: --%s\n", name.c_str());
                return Exit(out, err, kRefusedStatus);
            }
            if (!row->takesValue && equals != std::string_view::npos) {
                fprintf(err, "--%s takes no value: %s\n", name.c_str(), argument);
                return Exit(out, err, kRefusedStatus);
            }
            // Said rather than answered with the usage text: the long-running mode needs no host,
            // so a line ending in --probe-any is a whole command, and one ending in --targets
            // without its file must not look like a run that went well.
            if (row->takesValue && equals == std::string_view::npos && i == argc - 1) {
                fprintf(err, "--%s needs a value\n", name.c_str());
                return Exit(out, err, kRefusedStatus);
            }
            // In "--interval=5" the equals sign is at 8 within the word, so the value starts at 2
            // + 8 + 1 = 11, the character after it. Without one the next argument is the value;
            // the test above has made sure that it exists.
            const char* value = !row->takesValue                   ? nullptr
                                : equals == std::string_view::npos ? argv[++i]
                                                                   : argument + 2 + equals + 1;
            if (Outcome status = row->handler(p, value)) return Exit(out, err, *status);
            continue;
        }
        // Whatever the option letter, one that ends the line means the user needs the usage text.
        if (i == argc - 1) {
            PrintUsage(out);
            return Exit(out, err, kUsageStatus);
        }
        // Only the character after the dash is looked at. An unknown letter is told and skipped,
        // and it takes no value with it.
        const OptionRow* row = FindOption(argument[1]);
        if (row == nullptr) {
            fprintf(err, "Argument %i (%s) ignored\n", i, argument);
            continue;
        }
        // Within bounds because the last argument was handled above. The value may itself begin
        // with a dash, as in "-F -".
        const char* value = row->takesValue ? argv[++i] : nullptr;
        if (Outcome status = row->handler(p, value)) return Exit(out, err, *status);
    }
    // These checks wait for the end of the line, so --targets may come before --listen.
    const MonitorOptions& monitor = p.result.monitor;
    for (const auto& [given, option] :
         {std::pair{!monitor.targetsFile.empty(), "--targets"}, std::pair{monitor.probeAny, "--probe-any"}}) {
        if (given && !monitor.listen) {
            fprintf(err, "%s needs --listen\n", option);
            return Exit(out, err, kRefusedStatus);
        }
    }
    if (p.result.shardBy != ShardBy::Slice && !p.shardGiven) {
        fprintf(err, "--shard-by needs --shard\n");
        return Exit(out, err, kRefusedStatus);
    }
    // Hosts come from the file, or from whoever asks /probe.
    const bool hostsOptional = !monitor.targetsFile.empty() || monitor.probeAny;
    // With neither a host nor another source of hosts there is nothing to run, so the usage text
    // is the answer.
    if (p.result.requests.empty() && !hostsOptional) {
        PrintUsage(out);
        return Exit(out, err, kUsageStatus);
    }
    if (p.result.intervalSeconds > 0 && p.result.jsonFile.empty()) {
        fprintf(err, "--interval needs --json\n");
        return Exit(out, err, kRefusedStatus);
    }
    // The settings as they stand after the last word: options placed after the last host still
    // apply to the targets of the file.
    p.result.monitor.targetOptions = p.options;
    const size_t total = p.result.requests.size();
    // One mark for each request, found by its index. The share is worked out over the full list,
    // before anything is removed.
    std::vector<bool> kept(total);
    for (const JobRequest& request : p.result.requests)
        kept[request.index] = InShard(p.result.shard, p.result.shardBy, TargetKey(request), request.index, total);
    // Possible when there are more shards than hosts, or when no host hashes to this one. With
    // --targets or --probe-any the run goes on, as hosts can still come from there.
    if (total > 0 && std::find(kept.begin(), kept.end(), true) == kept.end() && !hostsOptional) {
        fprintf(err, "Shard %u/%u has no jobs: the command line makes %zu\n", p.result.shard.index,
                p.result.shard.count, total);
        return Exit(out, err, kUsageStatus);
    }
    // Named over the whole list, so that every shard of it gives a job the same file.
    std::vector<SharedOutput> shared = SeparateSharedOutputs(p.result.requests);
    // The remaining requests keep their original indexes, so these may have gaps and no longer
    // equal the positions in the vector.
    std::erase_if(p.result.requests, [&kept](const JobRequest& request) { return !kept[request.index]; });
    for (SharedOutput& output : shared) {
        // Only the files this run writes.
        SharedOutput taken{output.path, {}, {}};
        for (size_t i = 0; i < output.jobs.size(); ++i) {
            // `jobs` and `files` run in parallel: entry i of one belongs to entry i of the other.
            // The indexes in `jobs` refer to the full list, as `kept` does.
            if (!kept[output.jobs[i]]) continue;
            taken.files.push_back(output.files[i]);
            taken.jobs.push_back(output.jobs[i]);
        }
        if (!taken.files.empty()) fprintf(err, "%s\n", DescribeSharedOutput(taken).c_str());
    }
    fflush(err);
    return std::move(p.result);
}

void PrintUsage(FILE* out) {
    fputs(kUsageHead, out);
    for (const OptionRow& row : kOptions) {
        // -h and -C have no usage line and are left out.
        if (row.usage == nullptr) continue;
        fputs(row.usage, out);
        if (row.list != nullptr) row.list(out);
        fputc('\n', out);
    }
    for (const LongOptionRow& row : kLongOptions) fprintf(out, "%s\n", row.usage);
    fprintf(out, "%s\n", kLongOptionNote);
    fputs(kExitStatusText, out);
    fputs("\nBuild: " __DATE__ "\n", out);
}

const char* BuildVersion() { return VIDSONDE_VERSION; }
const char* BuildRevision() { return VIDSONDE_GIT_REVISION; }

void PrintVersion(FILE* out) {
    // An empty revision means that the build supplied none, and the brackets are then left out.
    const std::string_view revision = VIDSONDE_GIT_REVISION;
    if (revision.empty())
        fprintf(out, "vidsonde %s\n", VIDSONDE_VERSION);
    else
        fprintf(out, "vidsonde %s (git %s)\n", VIDSONDE_VERSION, VIDSONDE_GIT_REVISION);
}

std::pair<size_t, size_t> ShardSlice(Shard shard, size_t total) {
    // An invalid shard gets the empty range, which also keeps a count of 0 away from the division
    // below.
    if (shard.count == 0 || shard.index < 1 || shard.index > shard.count) return {0, 0};
    const size_t base = total / shard.count;
    const size_t longer = total % shard.count;  // the first `longer` slices take one job more
    const size_t k = shard.index - 1;
    // Ten jobs in three shards: base 3, one longer slice. The slices are 0 to 4, 4 to 7 and 7 to
    // 10, the end not included. min(k, longer) counts the extra jobs in the slices before this
    // one, so slices neither overlap nor leave a gap.
    const size_t first = k * base + std::min(k, longer);
    const size_t length = base + (k < longer ? 1 : 0);
    return {first, first + length};
}

std::string TargetKey(const JobRequest& request) {
    // A complete URL names the stream by itself, so the address is not part of the key. Any other
    // URL leaves the address as the key, so two jobs on one address can then have the same key.
    if (!request.options.url.empty() && PlainStreamSpecification(request.options.url).IsCompleteUrl())
        return request.options.url;
    return FormatAddress(request.address);
}

bool InShard(Shard shard, ShardBy by, std::string_view key, size_t index, size_t total) {
    if (shard.count == 0 || shard.index < 1 || shard.index > shard.count) return false;
    // The remainder runs from 0 to count - 1 while shards are numbered from 1, hence the - 1. The
    // position plays no part, so adding a host does not move the others to another shard, as it
    // can with slices.
    if (by == ShardBy::Hash) return HashmodSum64(key) % shard.count == shard.index - 1;
    const auto [first, end] = ShardSlice(shard, total);
    return index >= first && index < end;
}

std::unique_ptr<StreamSpecification> MakeStreamSpecification(const JobOptions& options) {
    std::unique_ptr<StreamSpecification> spec;
    // A URL given by the user replaces the whole set of video options; they are read only when
    // there is none. Transport and media name, set further down, apply to both kinds.
    if (!options.url.empty()) {
        spec = std::make_unique<PlainStreamSpecification>(options.url);
    } else {
        VideoOptions video;
        video.resolution = options.resolution;
        video.fps = options.framerate;
        video.compression = uint32_t(options.compression);
        video.codec = uint32_t(options.encoding);
        video.bitrate = uint32_t(options.targetBitrate);
        video.maxBitrate = uint32_t(options.maxBitrate);
        video.bitratePriority = uint32_t(options.bitratePriority);
        video.keyFrameInterval = uint32_t(options.gopLength);
        spec = std::make_unique<TarnLiveStreamSpecification>(std::move(video));
    }
    spec->transport = options.stream.transport;
    spec->mediaName = options.stream.mediaName;
    // The scheme overrides the transport of -s, since such a URL is read as multipart. Only the
    // first four characters are compared, in all lower or all upper case. An empty URL gives an
    // empty scheme and leaves the transport alone.
    std::string_view scheme = std::string_view(options.url).substr(0, 4);
    if (scheme == "http" || scheme == "HTTP") spec->transport = int32_t(StreamTransport::HttpMultipart);
    return spec;
}
