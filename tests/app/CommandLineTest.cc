/*
 * Checks how command-line arguments become jobs, settings, messages and exit statuses. Most tests
 * feed an argument list to Parse, which runs ParseCommandLine with memory streams and a fixed name
 * resolver, and then compare the status, both texts and the resulting jobs exactly. Further tests
 * call the slicing, host-range, name-lookup and URL functions directly, and the last one starts
 * the built program through a shell. The environment is the state the tests share: ScopedEnv
 * changes the two credential variables and restores them, so no test depends on another having run
 * first.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "common/TextHelpers.h"

namespace {

// Everything the usage text says, up to its build-date line.
const std::string kUsageBody = R"(
Usage: vidsonde [options] host [[options] host ...]

Connect to one or more Tarn RTP streams and dump RTP/H.264 analysis information
until Enter is pressed (only when standard input is a terminal), the time of -E or
the frames of -n are reached, or a signal (Ctrl-C) stops the run.
While it runs, standard error tells when a stream plays and when one is restarted;
on a terminal it also shows a status line (streams playing, fps, lost, restarts, time).

Examples:

- Dump RTP info to stdout of default stream from 192.168.0.90, 91 and 92:
  vidsonde -a dumprtp -F - 192.168.0.90 91 92

- Dump RTP info of 640x480 stream from two cameras, each to it's own file:
  vidsonde -a dumprtp -r 640x480 -F file1.txt 192.168.0.90 -F file2.txt 91

- Don't dump anything, just put a load on the camera
  vidsonde 192.168.0.90

- Dump frames and packet loss
  vidsonde -s udp -a rtpseqalarm -M 192.168.0.90

Options (default value):
  -a analysers     Comma-separated list of analysers (none).
                   Supported analysers:
      dumprtp:     Dump RTP header info
      dumpnal:     Dump NAL header info
      rtpseqalarm: Print warning on missed RTP sequence numbers
      bitrate:     Print bitrate statistics every 30 seconds
  -M               Print videoframe info (none)
  -s streaming     udp, udpm (multicast), tcp, http (multipart JPEG) (tcp)
  -e encoding      jpeg, h264, h265 (h264)
  -f fps           Framerate (camera-default)
  -r XxY           Image resolution (camera-default)
  -c compression   Compression value to use 0..100 (camera-default)
  -t Kbps          Target bitrate (camera-default)
  -m Kbps          Max bitrate (camera-default)
  -o bitrate_priority    none, framerate, quality (camera-default)
  -g gop           GOP length (camera-default)
  -n X             Quit after X frames (run endless)
  -F name          Write to filename 'Name'; one per stream, name-ADDRESS.ext (stdout)
  -p path          Write to path 'path' (current directory)
  -U username      (root)
  -P password      (kelp)
  -S recv_bufsize  Socket receive buffer size (OS default)
  -E seconds       End after specified time (run endless)
  -u url           User-specified URL. Overrules e,f,r,c,t,m,o,g (none)
  -T medianame     Track. Use in conjuction with -u (first server supplied media)
  -x port          Alternative RTSP port (554)
  --json FILE          Write results as JSON Lines to FILE, - for stdout (none)
  --interval SECONDS   With --json, also a line per stream every SECONDS (end only)
  --max-loss PERCENT   Exit status 3 when a stream loses more packets (none)
  --min-fps FPS        Exit status 3 when a stream has fewer frames per second (none)
  --max-jitter MS      Exit status 3 when a stream has more jitter (none)
  --max-gop SECONDS    Exit status 3 when a stream has a longer key-frame interval (none)
  --frozen-after SECONDS A picture unchanged for SECONDS is frozen (10)
  --no-findings        No findings after the closing table (on)
  --reorder-window MS  UDP packets put back in order within MS, 0 = off (50; tcp 0)
  --shard K/N          Run only the K-th of N equal slices of the hosts (all)
  --shard-by hash      With --shard, pick the hosts by MD5 as Prometheus hashmod does (slices)
  --tag                Start analyser and frame lines with [JOB ADDRESS] (off)
  --listen ADDR:PORT   Run until stopped, serving metrics; PORT alone means 127.0.0.1 (off)
  --targets FILE       With --listen, also the hosts of FILE, Prometheus file_sd JSON (none)
  --probe-any          With --listen, /probe may connect to hosts not listed (off)
  --down-after SECONDS A stream without a frame for SECONDS is down (10)
  --retry-max SECONDS  With --listen, the longest wait before connecting again (60)
  --version            Print the version and exit
  Long options with a value also take it as --option=value.

Exit status:
  0    the run ended and every stream delivered frames; also after -h and --version
  1    the network thread could not start
  2    the run ended, but a stream delivered no frame or was given up (each told on
       standard error)
  3    a stream missed --max-loss, --min-fps, --max-jitter or --max-gop (told on standard
       error); wins over 2
  255  the command line, an output file or the set-up was refused (told on standard error)

)";

// The build date in the compiler's form: three-letter month, day padded to two places, year.
const std::regex kBuildLine("Build: [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\n");

/// Marks a case whose whole output is the usage text.
const std::string kUsage = "<usage>";

// The fixed text must match byte for byte, while the build date differs from build to build and is
// matched by pattern. regex_match has to consume the entire remainder, so a second line or stray
// text after the date makes this false.
bool IsUsage(const std::string& text) {
    std::string body = kUsageBody.substr(1);  // the raw string starts with a newline
    // The length test comes first, so substr below never starts past the end of a short text; it
    // also rejects a usage text that lacks its build line.
    return text.size() > body.size() && text.compare(0, body.size(), body) == 0 &&
           std::regex_match(text.substr(body.size()), kBuildLine);
}

// What one parse produced. An exitStatus that is empty means the run would go on to its jobs; one
// that is set, even to 0, means the program would stop there.
struct Parsed {
    CommandLineResult result;
    std::string usage;   // standard output
    std::string output;  // standard error: the messages
};

/// A memory stream and the text written to it.
class Capture {
public:
    // open_memstream keeps the addresses of both members and stores the text's place and length
    // through them, so a Capture must stay where it was built for as long as its stream is open.
    Capture() : stream(open_memstream(&buffer, &size)) {}
    ~Capture() {
        // The stream is still open here when Text was not called. It has to be closed before the
        // buffer is freed, because closing flushes into that buffer and may move it.
        if (stream != nullptr) fclose(stream);
        free(buffer);
    }
    FILE* Stream() { return stream; }
    // Ends the capture and returns what was written. Call it once, after the last write: it closes
    // the stream and leaves the pointer null, which also tells the destructor not to close it
    // again.
    std::string Text() {
        // The buffer pointer and the size are up to date only after a flush or a close, so this
        // has to come before they are read.
        fclose(stream);
        stream = nullptr;
        return std::string(buffer, size);
    }

private:
    // Members are initialised in declaration order, so these two get their null and zero before
    // open_memstream runs. Declared after the stream, they would be reset once the stream was
    // already using them.
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream;
};

// Runs the parser in this process, without a network or a terminal. The list is taken by value, so
// adding the program name leaves the case tables as they were.
Parsed Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "vidsonde");
    Capture out;
    Capture err;
    // Names resolve without the network: one known camera, nothing else.
    auto resolve = [](const char* name) -> std::optional<uint32_t> {
        // inet_addr gives the address in network byte order, the same form that inet_pton gives
        // the range tests below. A name that gets nullopt ends in the "not a known host name"
        // message.
        if (std::string(name) == "camera-1.test") return inet_addr("10.1.2.3");
        return std::nullopt;
    };
    // The two texts start empty and are filled in afterwards, since the streams may be closed only
    // once the parser has finished writing to them.
    Parsed parsed{ParseCommandLine(int(args.size()), args.data(), out.Stream(), err.Stream(), resolve), {}, {}};
    parsed.usage = out.Text();
    parsed.output = err.Text();
    return parsed;
}

std::vector<std::string> Hosts(const CommandLineResult& result) {
    std::vector<std::string> hosts;
    for (const JobRequest& request : result.requests) hosts.push_back(FormatAddress(request.address));
    return hosts;
}

std::vector<std::string> Range(const char* prefix, int first, int last) {
    std::vector<std::string> hosts;
    for (int i = first; i <= last; ++i) hosts.push_back(prefix + std::to_string(i));
    return hosts;
}

// Works on its own copy of the first list, so calls can be nested, as in the case that joins three
// pieces.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One command line and all it must lead to. In output, text before the kUsage marker is expected
// on standard error and the marker itself stands for the usage on standard output, so a single row
// can ask for a warning followed by the usage.
struct LineCase {
    const char* name;
    std::vector<const char*> args;
    std::optional<int> status;  // none: the parse goes on to the jobs
    std::string output;         // standard error exactly, or kUsage for the usage text on standard output
    std::vector<std::string> hosts;
};

TEST(ParseCommandLineTest, HostsMessagesAndStatuses) {
    // The blank before the newline belongs to the message, as texts are compared exactly. An empty
    // name between two commas spoils the list, whereas a wholly empty list is accepted and clears
    // the analysers, as a later test shows.
    const std::string badAnalysers =
        "Unsupported analysers in: dumprtp,,bitrate. Allowed values: dumprtp rtpseqalarm dumpnal bitrate \n";
    const LineCase cases[] = {
        {"short forms",
         {"-a", "dumprtp", "-F", "-", "192.168.0.90", "91", "92"},
         {},
         "",
         {"192.168.0.90", "192.168.0.91", "192.168.0.92"}},
        {"range across a byte, then previous is its first",
         {"10.0.0.250-10.0.1.5", "7"},
         {},
         "",
         Join(Join(Range("10.0.0.", 250, 255), Range("10.0.1.", 0, 5)), {"10.0.0.7"})},
        {"empty host repeats previous", {"1.2.3.4", ""}, {}, "", {"1.2.3.4", "1.2.3.4"}},
        {"highest octets", {"255.255.255.254-255"}, {}, "", {"255.255.255.254", "255.255.255.255"}},
        {"host name, then a short form after its address", {"camera-1.test", "4"}, {}, "", {"10.1.2.3", "10.1.2.4"}},
        {"bad analyser list", {"-a", "dumprtp,,bitrate", "1.2.3.4"}, 255, badAnalysers, {}},
        {"tcp prefix", {"-s", "tcpx", "1.2.3.4"}, {}, "", {"1.2.3.4"}},
        {"udpx", {"-s", "udpx", "1.2.3.4"}, 255, "Unsupported transport: udpx\n", {}},
        {"udpmcc", {"-s", "udpmcc", "1.2.3.4"}, 255, "Unsupported transport: udpmcc\n", {}},
        {"framerate /25", {"-f", "/25", "1.2.3.4"}, {}, "", {"1.2.3.4"}},
        {"framerate 25/", {"-f", "25/", "1.2.3.4"}, 255, "Not a valid framerate: 25/\n", {}},
        {"framerate 25x", {"-f", "25x", "1.2.3.4"}, 255, "Not a valid framerate: 25x\n", {}},
        {"encoding", {"-e", "H264", "1.2.3.4"}, 255, "Unsupported encoding: H264\n", {}},
        {"bitrate priority", {"-o", "---", "1.2.3.4"}, 255, "No such bitrate priority: ---\n", {}},
        {"zero run time", {"-E", "0", "1.2.3.4"}, {}, "Incorrect timeout value ignored\n", {"1.2.3.4"}},
        {"signed numbers", {"-c", "-1", "-g", "+25", "-n", "0", "1.2.3.4"}, {}, "", {"1.2.3.4"}},
        {"unknown option", {"1.2.3.4", "-q", "5"}, {}, "Argument 2 (-q) ignored\n", {"1.2.3.4", "1.2.3.5"}},
        {"client multicast",
         {"-C", "1.2.3.4"},
         {},
         "Sorry, client-side multicast address not supported\n",
         {"1.2.3.4"}},
        {"option ends the line", {"192.168.0.90", "-M"}, 0, kUsage, {}},
        {"unknown option then the usage", {"-q", "1", "-M"}, 0, "Argument 1 (-q) ignored\n" + kUsage, {}},
        {"value option ends the line", {"192.168.0.90", "-r"}, 0, kUsage, {}},
        {"help", {"-h", "1.2.3.4"}, 0, kUsage, {}},
        {"no argument", {}, 0, kUsage, {}},
        {"no host", {"-M", "-r", "640x480"}, 0, kUsage, {}},
        {"only invalid hosts", {"0"}, 255, "'0' is not a valid IP address or -range specification\n", {}},
        {"too many jobs", {"1.0.0.0-1.1.0.0"}, 255, "Too many hosts at '1.0.0.0-1.1.0.0': at most 65536 jobs\n", {}},
        // A long option is a whole word: one that ends the line is taken, or its missing value
        // named; the long-running mode needs no host after it.
        {"long option ends the line", {"1.2.3.4", "--json"}, 255, "--json needs a value\n", {}},
        {"long option with = ends the line", {"1.2.3.4", "--shard=1/2"}, {}, "", {"1.2.3.4"}},
        {"flag ends the line", {"--listen", "9100", "--targets", "f.json", "--probe-any"}, {}, "", {}},
        {"unknown long option", {"--max-los", "5", "1.2.3.4"}, 255, "Unknown option: --max-los\n", {}},
        {"unknown long option with =", {"--jsn=x", "1.2.3.4"}, 255, "Unknown option: --jsn\n", {}},
        {"bare --", {"--", "1.2.3.4"}, 255, "Unknown option: --\n", {}},
        {"empty json name", {"--json", "", "1.2.3.4"}, 255, "Not a valid value for --json: \n", {}},
        {"interval zero",
         {"--json", "-", "--interval", "0", "1.2.3.4"},
         255,
         "Not a valid value for --interval: 0\n",
         {}},
        {"interval junk", {"--json=-", "--interval=1s", "1.2.3.4"}, 255, "Not a valid value for --interval: 1s\n", {}},
        {"interval below a tenth",
         {"--json", "-", "--interval", "0.05", "1.2.3.4"},
         255,
         "Not a valid value for --interval: 0.05\n",
         {}},
        {"interval without json", {"--interval", "1", "1.2.3.4"}, 255, "--interval needs --json\n", {}},
        {"loss above 100", {"--max-loss", "100.5", "1.2.3.4"}, 255, "Not a valid value for --max-loss: 100.5\n", {}},
        {"negative loss", {"--max-loss=-1", "1.2.3.4"}, 255, "Not a valid value for --max-loss: -1\n", {}},
        {"loss nan", {"--max-loss", "nan", "1.2.3.4"}, 255, "Not a valid value for --max-loss: nan\n", {}},
        {"fps empty", {"--min-fps", "", "1.2.3.4"}, 255, "Not a valid value for --min-fps: \n", {}},
        {"fps infinite", {"--min-fps", "inf", "1.2.3.4"}, 255, "Not a valid value for --min-fps: inf\n", {}},
        {"jitter junk", {"--max-jitter", "5ms", "1.2.3.4"}, 255, "Not a valid value for --max-jitter: 5ms\n", {}},
        {"gop junk", {"--max-gop", "4s", "1.2.3.4"}, 255, "Not a valid value for --max-gop: 4s\n", {}},
        {"frozen after nothing",
         {"--frozen-after", "0", "1.2.3.4"},
         255,
         "Not a valid value for --frozen-after: 0 (a number above 0 and at most 86400 expected)\n",
         {}},
        {"reorder window fraction",
         {"--reorder-window", "2.5", "1.2.3.4"},
         255,
         "Not a valid value for --reorder-window: 2.5\n",
         {}},
        {"reorder window too long",
         {"--reorder-window", "10001", "1.2.3.4"},
         255,
         "Not a valid value for --reorder-window: 10001\n",
         {}},
        {"shard without slash", {"--shard", "2", "1.2.3.4"}, 255, "Not a valid value for --shard: 2\n", {}},
        {"shard zero", {"--shard", "0/3", "1.2.3.4"}, 255, "Not a valid value for --shard: 0/3\n", {}},
        {"shard beyond count", {"--shard", "4/3", "1.2.3.4"}, 255, "Not a valid value for --shard: 4/3\n", {}},
        {"shard of nothing", {"--shard", "1/0", "1.2.3.4"}, 255, "Not a valid value for --shard: 1/0\n", {}},
        {"shard with sign", {"--shard", "+1/2", "1.2.3.4"}, 255, "Not a valid value for --shard: +1/2\n", {}},
        {"shard with blank", {"--shard", "1/ 2", "1.2.3.4"}, 255, "Not a valid value for --shard: 1/ 2\n", {}},
        {"shard huge",
         {"--shard", "1/99999999999999999999", "1.2.3.4"},
         255,
         "Not a valid value for --shard: 1/99999999999999999999\n",
         {}},
        {"shard keeps its slice", {"--shard", "2/3", "10.0.0.1-7"}, {}, "", Range("10.0.0.", 4, 5)},
        {"shard=K/N form", {"--shard=1/3", "10.0.0.1-7"}, {}, "", Range("10.0.0.", 1, 3)},
        {"empty shard", {"--shard", "3/3", "10.0.0.1-2"}, 0, "Shard 3/3 has no jobs: the command line makes 2\n", {}},
    };
    // The loop uses EXPECT checks, so a failing row does not hide the rows after it; the trace
    // adds the row's name to each failure.
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed = Parse(c.args);
        EXPECT_EQ(parsed.result.exitStatus, c.status);
        // For "Argument 1 (-q) ignored\n" plus the marker, the part before the marker is the
        // expected standard error. For a bare marker the position is 0, so standard error has to
        // be empty.
        size_t usageAt = c.output.find(kUsage);
        if (usageAt == std::string::npos) {
            EXPECT_EQ(parsed.output, c.output);
            EXPECT_EQ(parsed.usage, "");
        } else {
            EXPECT_EQ(parsed.output, c.output.substr(0, usageAt));
            EXPECT_TRUE(IsUsage(parsed.usage)) << parsed.usage;
        }
        // Checked for refused lines too: wherever the table expects an exit status it lists no
        // hosts, so hosts read before the bad argument must not remain in the result.
        EXPECT_EQ(Hosts(parsed.result), c.hosts);
    }
}

/// Input that would otherwise reach the wrong camera or run for ever: refused before anything
/// starts, with the argument named.
struct RefusedCase {
    // The arguments without the program name, which Parse adds.
    std::vector<const char*> args;
    const char* message;  // standard error, exactly
};

// Several rows lie just past a limit: octet 256, ports 0 and 65536, and 3000000000 for -g, which
// is above the largest signed 32-bit number, 2147483647. The reversed range 95-90 has its own
// message, because ParseHostRange itself reads it without complaint.
const RefusedCase kRefused[] = {
    {{"300.1.2.3"}, "'300.1.2.3' is not a valid IP address or -range specification\n"},
    {{"1.2.3.256"}, "'1.2.3.256' is not a valid IP address or -range specification\n"},
    {{"192.168.0.90", "300"}, "'300' is not a valid IP address or -range specification\n"},
    {{"1.2.3.4-1000"}, "'1.2.3.4-1000' is not a valid IP address or -range specification\n"},
    {{"1.2.3.0004"}, "'1.2.3.0004' is not a valid IP address or -range specification\n"},
    {{"1.2.3.4x"}, "'1.2.3.4x' is not a known host name\n"},
    {{"1.2.3.4.5"}, "'1.2.3.4.5' is not a valid IP address or -range specification\n"},
    {{"1..2"}, "'1..2' is not a valid IP address or -range specification\n"},
    {{"0", "1.2.3.4"}, "'0' is not a valid IP address or -range specification\n"},
    {{"1.2.3.4", "99999999999"}, "'99999999999' is not a valid IP address or -range specification\n"},
    {{"192.168.0.95-90"}, "'192.168.0.95-90' is a range that ends before it starts\n"},
    {{"nowhere.test", "1.2.3.4"}, "'nowhere.test' is not a known host name\n"},
    {{"-E", "abc", "1.2.3.4"}, "Not a valid value for -E: abc\n"},
    {{"-E", "5s", "1.2.3.4"}, "Not a valid value for -E: 5s\n"},
    {{"-E", "", "1.2.3.4"}, "Not a valid value for -E: \n"},
    {{"-E", "99999999999999999999", "1.2.3.4"}, "Not a valid value for -E: 99999999999999999999\n"},
    {{"-n", "x", "1.2.3.4"}, "Not a valid value for -n: x\n"},
    {{"-n", "-5", "1.2.3.4"}, "Not a valid value for -n: -5\n"},
    {{"-n", " 5", "1.2.3.4"}, "Not a valid value for -n:  5\n"},
    {{"-c", "high", "1.2.3.4"}, "Not a valid value for -c: high\n"},
    {{"-t", "abc", "1.2.3.4"}, "Not a valid value for -t: abc\n"},
    {{"-m", "1e3", "1.2.3.4"}, "Not a valid value for -m: 1e3\n"},
    {{"-g", "3000000000", "1.2.3.4"}, "Not a valid value for -g: 3000000000\n"},
    {{"-S", "1M", "1.2.3.4"}, "Not a valid value for -S: 1M\n"},
    {{"-x", "rtsp", "1.2.3.4"}, "Not a valid value for -x: rtsp\n"},
    {{"-x", "0", "1.2.3.4"}, "Not a valid value for -x: 0\n"},
    {{"-x", "65536", "1.2.3.4"}, "Not a valid value for -x: 65536\n"},
};

// A parameterised fixture makes each row a test of its own, which can pass, fail or be selected
// separately.
class RefusedInput : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedInput, IsFatalWithTheArgumentNamedOnStandardError) {
    Parsed parsed = Parse(GetParam().args);
    EXPECT_EQ(parsed.result.exitStatus, 255);
    EXPECT_EQ(parsed.output, GetParam().message);
    // A refusal goes to standard error alone; the usage text must not come along and bury the
    // message.
    EXPECT_EQ(parsed.usage, "");
    EXPECT_TRUE(parsed.result.requests.empty());
}

// Without this the rows would not run. gtest numbers them from 0 in table order, so a failure
// ending in /2 belongs to the third row.
INSTANTIATE_TEST_SUITE_P(CommandLine, RefusedInput, ::testing::ValuesIn(kRefused));

// Covers the two kinds of long option: those kept once in the result, wherever they stand on the
// line, and those kept in the options of each job, which depend on the position of the host.
TEST(ParseCommandLineTest, LongOptionsSetTheirFields) {
    Parsed parsed =
        Parse({"--json", "first.jsonl", "--json", "out.jsonl", "--interval=2.5", "--max-loss", "1.5", "--min-fps=24",
               "--max-jitter", "20", "1.1.1.1", "--reorder-window", "0", "2", "--reorder-window=120", "3"});
    // exitStatus is an optional, so this asks whether it holds anything at all. A status of 0
    // fails the check as well, because the parse would have stopped without making jobs.
    ASSERT_FALSE(parsed.result.exitStatus) << parsed.output;
    EXPECT_EQ(parsed.output, "");
    EXPECT_EQ(parsed.result.jsonFile, "out.jsonl");  // process-wide: the last one wins
    EXPECT_EQ(parsed.result.intervalSeconds, 2.5);
    EXPECT_EQ(parsed.result.thresholds.maxLossPercent, 1.5);
    EXPECT_EQ(parsed.result.thresholds.minFps, 24);
    EXPECT_EQ(parsed.result.thresholds.maxJitterMs, 20);
    // An ASSERT, because the lines below index the list and would read past its end if a job were
    // missing.
    ASSERT_EQ(parsed.result.requests.size(), 3u);
    // The reorder window is per job, like the letter options before a host.
    EXPECT_EQ(parsed.result.requests[0].options.reorderWindowMs, -1);
    // A window of 0 turns reordering off and is not the same as -1, which the first host keeps
    // because no --reorder-window stands before it.
    EXPECT_EQ(parsed.result.requests[1].options.reorderWindowMs, 0);
    EXPECT_EQ(parsed.result.requests[2].options.reorderWindowMs, 120);

    // The frozen-picture time is per job too; --max-gop is a threshold, --no-findings a switch.
    Parsed diagnostics = Parse({"--max-gop", "4", "1.1.1.1", "--frozen-after=2.5", "--no-findings", "2"});
    ASSERT_FALSE(diagnostics.result.exitStatus) << diagnostics.output;
    EXPECT_EQ(diagnostics.result.thresholds.maxGopSeconds, 4);
    // The switch comes after the first host and is still seen, as it belongs to the whole run and
    // not to the jobs that follow it.
    EXPECT_FALSE(diagnostics.result.findings);
    ASSERT_EQ(diagnostics.result.requests.size(), 2u);
    // The first host stands before --frozen-after and keeps the default of 10 seconds; the 2.5
    // reaches just the host after it.
    EXPECT_EQ(diagnostics.result.requests[0].options.frozenAfterSeconds, 10);
    EXPECT_EQ(diagnostics.result.requests[1].options.frozenAfterSeconds, 2.5);

    // The other side of the checks above: with no options given, no threshold is set, findings are
    // on and there is no JSON output.
    Parsed plain = Parse({"1.1.1.1"});
    EXPECT_FALSE(plain.result.thresholds.Any());
    EXPECT_TRUE(plain.result.findings);
    EXPECT_EQ(plain.result.jsonFile, "");
    // Zero can serve as "no interval", because --interval 0 and values below a tenth of a second
    // are refused on the command line.
    EXPECT_EQ(plain.result.intervalSeconds, 0);
}

// --tag is a switch: it takes no value, and like the letter options it holds for the hosts after it.
TEST(ParseCommandLineTest, TagIsASwitchForTheHostsAfterIt) {
    // If --tag took a value it would swallow the "2" and leave two jobs. The third host shows that
    // the switch stays on after another option.
    Parsed parsed = Parse({"1.1.1.1", "--tag", "2", "-M", "3"});
    ASSERT_FALSE(parsed.result.exitStatus) << parsed.output;
    EXPECT_EQ(parsed.output, "");
    ASSERT_EQ(parsed.result.requests.size(), 3u);
    EXPECT_FALSE(parsed.result.requests[0].options.tag);
    EXPECT_TRUE(parsed.result.requests[1].options.tag);
    EXPECT_TRUE(parsed.result.requests[2].options.tag);

    // The = form is refused with its whole argument quoted, not read as the plain switch with the
    // rest dropped.
    Parsed valued = Parse({"--tag=yes", "1.1.1.1"});
    EXPECT_EQ(valued.result.exitStatus, 255);
    EXPECT_EQ(valued.output, "--tag takes no value: --tag=yes\n");
}

// The two expectations differ in one respect: files holds the name as stored in the job, without
// the -p directory, while the message shows the joined path, such as out/a.b/cam-10.0.0.1.txt.
struct SharedFileCase {
    const char* name;
    std::vector<const char*> args;
    std::vector<std::string> files;  // the -F name of each job left after the shard
    std::string told;                // standard error
};

// A -F name that several jobs would open gives each its own file, said once; the names do not
// depend on the shard, so runs of the slices of one list never share a file either.
TEST(ParseCommandLineTest, SharedFileNamesAreSplitByAddress) {
    // The address goes before the extension of the last path part: a.b/cam.txt becomes
    // a.b/cam-10.0.0.1.txt, and a plain cam gets it at the end. An address used twice also gets a
    // counter, -0 and -1. Names are settled over the full list before sharding, so shard 2/3 of
    // three hosts keeps the single name cam-10.0.0.2.txt and still reports it. With shard 2/2 of
    // three jobs the slices hold two and one, which leaves b.txt, never shared and so unchanged.
    const SharedFileCase cases[] = {
        {"range",
         {"-F", "cam.txt", "10.0.0.1-3"},
         {"cam-10.0.0.1.txt", "cam-10.0.0.2.txt", "cam-10.0.0.3.txt"},
         "vidsonde: several streams write to cam.txt: each gets its own file, cam-10.0.0.1.txt cam-10.0.0.2.txt "
         "cam-10.0.0.3.txt\n"},
        {"same name twice",
         {"-F", "cam", "10.0.0.1", "-r", "640x480", "-F", "cam", "10.0.0.2"},
         {"cam-10.0.0.1", "cam-10.0.0.2"},
         "vidsonde: several streams write to cam: each gets its own file, cam-10.0.0.1 cam-10.0.0.2\n"},
        {"in a directory",
         {"-p", "out", "-F", "a.b/cam.txt", "10.0.0.1", "2"},
         {"a.b/cam-10.0.0.1.txt", "a.b/cam-10.0.0.2.txt"},
         "vidsonde: several streams write to out/a.b/cam.txt: each gets its own file, out/a.b/cam-10.0.0.1.txt "
         "out/a.b/cam-10.0.0.2.txt\n"},
        {"one camera twice",
         {"-F", "cam.txt", "10.0.0.1", "-r", "320x240", "10.0.0.1", "10.0.0.2"},
         {"cam-10.0.0.1-0.txt", "cam-10.0.0.1-1.txt", "cam-10.0.0.2.txt"},
         "vidsonde: several streams write to cam.txt: each gets its own file, cam-10.0.0.1-0.txt "
         "cam-10.0.0.1-1.txt cam-10.0.0.2.txt\n"},
        {"distinct names and standard output untouched",
         {"-F", "a.txt", "10.0.0.1", "-F", "b.txt", "2", "-F", "-", "3", "4"},
         {"a.txt", "b.txt", "-", "-"},
         ""},
        {"second shard",
         {"--shard", "2/2", "-F", "cam.txt", "10.0.0.1-4"},
         {"cam-10.0.0.3.txt", "cam-10.0.0.4.txt"},
         "vidsonde: several streams write to cam.txt: each gets its own file, cam-10.0.0.3.txt cam-10.0.0.4.txt\n"},
        {"shard keeps one job of the name",
         {"--shard", "2/3", "-F", "cam.txt", "10.0.0.1-3"},
         {"cam-10.0.0.2.txt"},
         "vidsonde: several streams write to cam.txt: each gets its own file, cam-10.0.0.2.txt\n"},
        {"shard keeps none of the name",
         {"--shard", "2/2", "-F", "cam.txt", "10.0.0.1", "2", "-F", "b.txt", "3"},
         {"b.txt"},
         ""},
        {"a device takes every job's lines", {"-F", "/dev/null", "10.0.0.1-2"}, {"/dev/null", "/dev/null"}, ""},
        {"hash shard keeps its addresses' files",
         {"--shard", "1/3", "--shard-by", "hash", "-F", "cam.txt", "10.0.0.1-4"},
         {"cam-10.0.0.1.txt", "cam-10.0.0.3.txt", "cam-10.0.0.4.txt"},
         "vidsonde: several streams write to cam.txt: each gets its own file, cam-10.0.0.1.txt cam-10.0.0.3.txt "
         "cam-10.0.0.4.txt\n"},
    };
    for (const SharedFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed = Parse(c.args);
        // Splitting a name is a notice and not an error, so the parse has to go on even when
        // standard error has text.
        ASSERT_FALSE(parsed.result.exitStatus) << parsed.output;
        std::vector<std::string> files;
        for (const JobRequest& request : parsed.result.requests) files.push_back(request.options.fileName);
        // Compares whole lists, so the order of the jobs and the number the shard left are checked
        // along with the names.
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(parsed.output, c.told);
    }
}

/// What the long-running options and the shard choice came to, in one line.
std::string MonitorSummary(const CommandLineResult& result) {
    // Parts are added just when their option is set, so an expected "down-after 10" also proves
    // that listening, the targets file, probe-any and the hash choice are all off.
    const MonitorOptions& monitor = result.monitor;
    std::string text;
    if (monitor.listen) text += "listen " + FormatAddress(monitor.address) + ":" + std::to_string(monitor.port) + " ";
    if (!monitor.targetsFile.empty()) text += "targets " + monitor.targetsFile + " ";
    if (monitor.probeAny) text += "probe-any ";
    char downAfter[32];
    // %g drops needless zeros, so 10.0 prints as 10 and 0.5 stays 0.5. It keeps six significant
    // digits, enough for the largest allowed value, 86400. The text fits easily in 32 bytes.
    snprintf(downAfter, sizeof downAfter, "down-after %g", monitor.downAfterSeconds);
    text += downAfter;
    if (result.shardBy == ShardBy::Hash) text += " hash";
    return text;
}

// Unlike LineCase, output is either the usage marker alone or the complete standard error, never a
// mixture. The summary is compared only when the parse goes on, so rows that stop leave it empty.
struct MonitorCase {
    const char* name;
    std::vector<const char*> args;
    std::optional<int> status;
    std::string output;   // standard error exactly, or kUsage
    const char* summary;  // MonitorSummary when the parse goes on
    std::vector<std::string> hosts;
};

// The hash shards of 10.0.0.1-9 (MD5 sums from Python's hashlib, see ShardTest): 1/3 takes .1,
// .3 and .4, 2/3 .2, .5 and .6, 3/3 .7, .8 and .9. Of 2, 10.0.0.1 goes to 1/2, the URL
// rtsp://10.0.0.1:8554/live to 2/2, 10.0.0.4 to 2/2 (the path /live alone would go to 1/2).
TEST(ParseCommandLineTest, LongRunningOptionsAndHashShards) {
    // The expected messages are put together from these pieces with the rejected value in the
    // middle. For an empty value nothing stands between them, so two blanks meet: one ends this
    // piece and one starts the next.
    const std::string badListen = "Not a valid value for --listen: ";
    const std::string noPort = " (a port 1..65535 expected)\n";
    const std::string noAddress = " (an IPv4 address expected before the port)\n";
    const std::string badDownAfter = "Not a valid value for --down-after: ";
    const std::string downAfterRange = " (a number above 0 and at most 86400 expected)\n";
    const MonitorCase cases[] = {
        {"port alone is loopback",
         {"--listen", "9100", "1.2.3.4"},
         {},
         "",
         "listen 127.0.0.1:9100 down-after 10",
         {"1.2.3.4"}},
        {":port is loopback",
         {"--listen", ":9100", "1.2.3.4"},
         {},
         "",
         "listen 127.0.0.1:9100 down-after 10",
         {"1.2.3.4"}},
        {"any address when given",
         {"--listen=0.0.0.0:80", "1.2.3.4"},
         {},
         "",
         "listen 0.0.0.0:80 down-after 10",
         {"1.2.3.4"}},
        {"highest port",
         {"--listen", "10.1.2.3:65535", "1.2.3.4"},
         {},
         "",
         "listen 10.1.2.3:65535 down-after 10",
         {"1.2.3.4"}},
        {"lowest port", {"--listen", "1", "1.2.3.4"}, {}, "", "listen 127.0.0.1:1 down-after 10", {"1.2.3.4"}},
        {"port zero", {"--listen", "0", "1.2.3.4"}, 255, badListen + "0" + noPort, "", {}},
        {"retry-max below a second",
         {"--listen", "9100", "--retry-max", "0.5", "1.2.3.4"},
         255,
         "Not a valid value for --retry-max: 0.5 (a number from 1 to 3600 expected)\n",
         "",
         {}},
        {"retry-max above an hour",
         {"--listen", "9100", "--retry-max", "3601", "1.2.3.4"},
         255,
         "Not a valid value for --retry-max: 3601 (a number from 1 to 3600 expected)\n",
         "",
         {}},
        {"port too high", {"--listen", ":65536", "1.2.3.4"}, 255, badListen + ":65536" + noPort, "", {}},
        {"address without port", {"--listen", "1.2.3.4", "1.2.3.4"}, 255, badListen + "1.2.3.4" + noPort, "", {}},
        {"empty port", {"--listen", "1.2.3.4:", "1.2.3.4"}, 255, badListen + "1.2.3.4:" + noPort, "", {}},
        {"empty", {"--listen", "", "1.2.3.4"}, 255, badListen + noPort, "", {}},
        {"signed port", {"--listen", "1.2.3.4:-1", "1.2.3.4"}, 255, badListen + "1.2.3.4:-1" + noPort, "", {}},
        {"port junk", {"--listen", "9100x", "1.2.3.4"}, 255, badListen + "9100x" + noPort, "", {}},
        {"host name", {"--listen", "localhost:9100", "1.2.3.4"}, 255, badListen + "localhost:9100" + noAddress, "", {}},
        {"short address", {"--listen", "1.2.3:9100", "1.2.3.4"}, 255, badListen + "1.2.3:9100" + noAddress, "", {}},
        {"octet with leading zero",
         {"--listen", "1.2.3.04:9100", "1.2.3.4"},
         255,
         badListen + "1.2.3.04:9100" + noAddress,
         "",
         {}},
        {"IPv6", {"--listen", "[::1]:9100", "1.2.3.4"}, 255, badListen + "[::1]:9100" + noAddress, "", {}},
        {"listen alone has no hosts", {"--listen", "9100"}, 0, kUsage, "", {}},
        {"targets make hosts optional",
         {"--listen", "9100", "--targets", "cams.json"},
         {},
         "",
         "listen 127.0.0.1:9100 targets cams.json down-after 10",
         {}},
        {"so does probe-any",
         {"--probe-any", "--listen", "9100"},
         {},
         "",
         "listen 127.0.0.1:9100 probe-any down-after 10",
         {}},
        {"targets without listen", {"--targets", "cams.json", "1.2.3.4"}, 255, "--targets needs --listen\n", "", {}},
        {"targets without listen or hosts", {"--targets", "cams.json"}, 255, "--targets needs --listen\n", "", {}},
        {"empty targets name", {"--targets", "", "1.2.3.4"}, 255, "Not a valid value for --targets: \n", "", {}},
        {"probe-any without listen", {"--probe-any", "1.2.3.4"}, 255, "--probe-any needs --listen\n", "", {}},
        {"probe-any takes no value",
         {"--probe-any=yes", "1.2.3.4"},
         255,
         "--probe-any takes no value: --probe-any=yes\n",
         "",
         {}},
        {"down after a fraction", {"--down-after", "0.5", "1.2.3.4"}, {}, "", "down-after 0.5", {"1.2.3.4"}},
        {"down after a day", {"--down-after=86400", "1.2.3.4"}, {}, "", "down-after 86400", {"1.2.3.4"}},
        {"down after zero", {"--down-after", "0", "1.2.3.4"}, 255, badDownAfter + "0" + downAfterRange, "", {}},
        {"down after negative", {"--down-after", "-1", "1.2.3.4"}, 255, badDownAfter + "-1" + downAfterRange, "", {}},
        {"down after beyond a day",
         {"--down-after", "86401", "1.2.3.4"},
         255,
         badDownAfter + "86401" + downAfterRange,
         "",
         {}},
        {"down after nan", {"--down-after", "nan", "1.2.3.4"}, 255, badDownAfter + "nan" + downAfterRange, "", {}},
        {"down after with unit", {"--down-after", "5s", "1.2.3.4"}, 255, badDownAfter + "5s" + downAfterRange, "", {}},
        {"hash shard 1/3",
         {"--shard", "1/3", "--shard-by", "hash", "10.0.0.1-9"},
         {},
         "",
         "down-after 10 hash",
         {"10.0.0.1", "10.0.0.3", "10.0.0.4"}},
        {"hash shard 2/3, options in any order",
         {"--shard-by=hash", "--shard=2/3", "10.0.0.1-9"},
         {},
         "",
         "down-after 10 hash",
         {"10.0.0.2", "10.0.0.5", "10.0.0.6"}},
        {"hash shard 3/3",
         {"--shard", "3/3", "--shard-by", "hash", "10.0.0.1-9"},
         {},
         "",
         "down-after 10 hash",
         {"10.0.0.7", "10.0.0.8", "10.0.0.9"}},
        {"hash shard 1/1 takes all",
         {"--shard", "1/1", "--shard-by", "hash", "10.0.0.1-3"},
         {},
         "",
         "down-after 10 hash",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {"a whole URL is hashed, a path is not",
         {"--shard", "2/2", "--shard-by", "hash", "10.0.0.1", "-u", "rtsp://10.0.0.1:8554/live", "10.0.0.1", "-u",
          "/live", "10.0.0.4"},
         {},
         "",
         "down-after 10 hash",
         {"10.0.0.1", "10.0.0.4"}},
        {"empty hash shard",
         {"--shard", "3/3", "--shard-by", "hash", "10.0.0.1-2"},
         0,
         "Shard 3/3 has no jobs: the command line makes 2\n",
         "",
         {}},
        {"empty hash shard with targets",
         {"--listen", "9100", "--targets", "cams.json", "--shard", "3/3", "--shard-by", "hash", "10.0.0.1-2"},
         {},
         "",
         "listen 127.0.0.1:9100 targets cams.json down-after 10 hash",
         {}},
        {"shard-by without shard", {"--shard-by", "hash", "1.2.3.4"}, 255, "--shard-by needs --shard\n", "", {}},
        {"shard-by slice",
         {"--shard", "1/2", "--shard-by", "slice", "1.2.3.4"},
         255,
         "Not a valid value for --shard-by: slice (hash is the only choice)\n",
         "",
         {}},
        {"shard-by in capitals",
         {"--shard", "1/2", "--shard-by", "HASH", "1.2.3.4"},
         255,
         "Not a valid value for --shard-by: HASH (hash is the only choice)\n",
         "",
         {}},
    };
    for (const MonitorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed = Parse(c.args);
        EXPECT_EQ(parsed.result.exitStatus, c.status);
        if (c.output == kUsage) {
            EXPECT_EQ(parsed.output, "");
            EXPECT_TRUE(IsUsage(parsed.usage)) << parsed.usage;
        } else {
            EXPECT_EQ(parsed.output, c.output);
            EXPECT_EQ(parsed.usage, "");
        }
        // A status of 0 also counts as a stop here, as with the usage or an empty shard, and then
        // no summary is expected.
        if (!parsed.result.exitStatus) {
            EXPECT_EQ(MonitorSummary(parsed.result), c.summary);
        }
        // Outside the branch on purpose: lines that stop must leave no jobs, and lines kept alive
        // by a targets file may have none either.
        EXPECT_EQ(Hosts(parsed.result), c.hosts);
    }
}

// A job of the targets file copies the options as the whole line left them, after the last host
// as well; a host of the line keeps the ones before it.
TEST(ParseCommandLineTest, TargetOptionsAreTheWholeLine) {
    // The host stands between -r and -e. It therefore keeps encoding 2, the h264 default, while
    // the target options get 1 for jpeg, as well as the -r given before the host and the --tag and
    // -U after it.
    Parsed parsed = Parse(
        {"-r", "640x480", "1.2.3.4", "-e", "jpeg", "--listen", "9100", "--targets", "cams.json", "--tag", "-U", "bob"});
    ASSERT_FALSE(parsed.result.exitStatus) << parsed.output;
    ASSERT_EQ(parsed.result.requests.size(), 1u);
    EXPECT_EQ(parsed.result.requests[0].options.encoding, 2);
    const JobOptions& target = parsed.result.monitor.targetOptions;
    EXPECT_EQ(target.resolution, "640x480");
    EXPECT_EQ(target.encoding, 1);
    EXPECT_EQ(target.user, "bob");
    EXPECT_TRUE(target.tag);

    // With no host on the line there is no job to copy options from, so this shows that the target
    // options are filled from the line itself. Transport 1 is udp, as in the table of transport
    // words.
    Parsed hostless = Parse({"--listen", "9100", "--targets", "cams.json", "-s", "udp", "-x", "8554"});
    ASSERT_FALSE(hostless.result.exitStatus) << hostless.output;
    EXPECT_TRUE(hostless.result.requests.empty());
    EXPECT_EQ(hostless.result.monitor.targetOptions.stream.transport, 1);
    EXPECT_EQ(hostless.result.monitor.targetOptions.rtspPort, 8554);
}

// Checks the rule that lets separate runs share one host list: taken together, the slices cover
// each job exactly once. For 10 jobs in 3 slices that means sizes of 4, 3 and 3 in some order.
TEST(ShardSliceTest, SlicesCoverEveryJobOnceAndDifferByOneAtMost) {
    // The pairs are slice count and job total. They include an empty list, more slices than jobs,
    // even and uneven divisions, and the largest permitted list of 65536 jobs.
    const std::pair<uint32_t, size_t> cases[] = {{1, 0},      {1, 1},      {1, 10},   {2, 1},   {2, 2},
                                                 {3, 10},     {4, 10},     {7, 3},    {10, 10}, {16, 1000},
                                                 {64, 65536}, {1000, 999}, {3, 65535}};
    for (const auto& [count, total] : cases) {
        SCOPED_TRACE(std::to_string(count) + " slices of " + std::to_string(total));
        std::vector<int> taken(total, 0);
        // One more than any slice can hold, so the first slice always replaces it. With no jobs at
        // all, both extremes end up at 0.
        size_t smallest = total + 1;
        size_t largest = 0;
        size_t expectedFirst = 0;
        for (uint32_t index = 1; index <= count; ++index) {
            // Slice numbers start at 1, and the pair is half open: first belongs to the slice and
            // end does not, so an empty slice has the two equal.
            const auto [first, end] = ShardSlice(Shard{index, count}, total);
            // These two are ASSERTs because the loop below writes to taken at each index; a slice
            // that ran past the total would write outside the vector.
            ASSERT_LE(first, end);
            ASSERT_LE(end, total);
            EXPECT_EQ(first, expectedFirst) << "slices follow each other in command-line order";
            // Each slice has to start where the one before it ended, so a gap or an overlap shows
            // at the first slice that has it.
            expectedFirst = end;
            for (size_t i = first; i < end; ++i) ++taken[i];
            smallest = std::min(smallest, end - first);
            largest = std::max(largest, end - first);
        }
        // The last slice must end at the total. Without this check, jobs missing from the tail
        // would be noticed only by the count per job.
        EXPECT_EQ(expectedFirst, total);
        // Stops at the first job with a wrong count, as otherwise one bad slice could print
        // thousands of failures.
        for (size_t i = 0; i < total; ++i) ASSERT_EQ(taken[i], 1) << "job " << i;
        EXPECT_LE(largest - smallest, 1u);
    }
    // Numbers outside 1 to count, here 0 and 4 of 3, give an empty slice at 0 and not part of the
    // list.
    EXPECT_EQ(ShardSlice(Shard{0, 3}, 9), (std::pair<size_t, size_t>{0, 0}));
    EXPECT_EQ(ShardSlice(Shard{4, 3}, 9), (std::pair<size_t, size_t>{0, 0}));
}

// Parse brings its own resolver and never gets to this function, so it is tested directly. The
// result has to be the IPv4 loopback address.
TEST(ResolveHostNameTest, LocalhostIsLoopback) {
    const auto address = ResolveHostName("localhost");
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(FormatAddress(*address), "127.0.0.1");
}

TEST(ParseHostRangeTest, ShortFormsAndRanges) {
    struct Case {
        const char* text;
        const char* previous;
        const char* first;  // null: not valid
        const char* last;
    };
    const Case cases[] = {
        {"192.168.0.90", "0.0.0.0", "192.168.0.90", "192.168.0.90"},
        {"91", "192.168.0.90", "192.168.0.91", "192.168.0.91"},
        {"1.5", "192.168.0.90", "192.168.1.5", "192.168.1.5"},
        {"2.1.5", "192.168.0.90", "192.2.1.5", "192.2.1.5"},
        {"300", "192.168.0.90", nullptr, nullptr},
        {"255", "192.168.0.90", "192.168.0.255", "192.168.0.255"},
        {"1.2.3.4-256", "0.0.0.0", nullptr, nullptr},
        {"", "1.2.3.4", "1.2.3.4", "1.2.3.4"},
        {"192.168.0.90-95", "0.0.0.0", "192.168.0.90", "192.168.0.95"},
        {"10.1.1.1-2.1", "9.9.9.9", "10.1.1.1", "10.1.2.1"},
        {"5-", "1.2.3.4", "1.2.3.5", "1.2.3.5"},
        {"95-90", "1.2.3.4", "1.2.3.95", "1.2.3.90"},
        {"1.2.3.4.5", "0.0.0.0", nullptr, nullptr},
        {"1.2.3.4-5x", "0.0.0.0", nullptr, nullptr},
        {"1.2.3.4-5-6", "0.0.0.0", nullptr, nullptr},
        {"1.", "1.2.3.4", nullptr, nullptr},
        {"a", "1.2.3.4", nullptr, nullptr},
        {"+5", "1.2.3.4", nullptr, nullptr},
        {"0", "0.0.0.0", "0.0.0.0", "0.0.0.0"},  // reads fine; the caller refuses address 0
    };
    for (const Case& c : cases) {
        uint32_t previous;
        // Fills previous in network byte order, the form the range code works with. The check
        // guards against a typing error in the table, which would leave previous unset.
        ASSERT_EQ(inet_pton(AF_INET, c.previous, &previous), 1);
        HostRange range = ParseHostRange(c.text, previous);
        if (c.first == nullptr) {
            EXPECT_EQ(range.first, 0u) << c.text;
            EXPECT_EQ(range.last, 0u) << c.text;
        } else {
            EXPECT_EQ(FormatAddress(range.first), c.first) << c.text;
            EXPECT_EQ(FormatAddress(range.last), c.last) << c.text;
        }
    }
}

// The options hold pointers to analyser kinds; turning them into names allows a comparison by
// content and in the order they were given.
std::vector<std::string> AnalyserNames(const JobOptions& options) {
    std::vector<std::string> names;
    for (const rtp_debug::AnalyserKind* kind : options.analysers) names.emplace_back(kind->name);
    return names;
}

TEST(ParseCommandLineTest, EachHostCopiesTheOptionsBeforeIt) {
    Parsed parsed = Parse({"-a",         "dumprtp,bitrate",
                           "-r",         "640x480",
                           "-n",         "12345678901",
                           "-c",         "-1",
                           "-t",         "0",
                           "-x",         "8554",
                           "-o",         "quality",
                           "-e",         "jpeg",
                           "-T",         "video",
                           "-p",         "out",
                           "-F",         "x.txt",
                           "-M",         "1.1.1.1",
                           "-a",         "dumpnal",
                           "-s",         "udpm",
                           "2",          "-a",
                           "",           "-u",
                           "rtsp://h/x", "3",
                           "-r",         "1x1"});
    ASSERT_EQ(parsed.result.requests.size(), 3u);
    const JobOptions& first = parsed.result.requests[0].options;
    EXPECT_EQ(AnalyserNames(first), (std::vector<std::string>{"dumprtp", "bitrate"}));
    EXPECT_EQ(first.resolution, "640x480");
    // This count does not fit in 32 bits, so the check fails if the limit is cut down anywhere on
    // its way into the options.
    EXPECT_EQ(first.frameLimit, 12345678901);
    // A compression of -1 and a target bitrate of 0 are accepted as given and are not mistaken for
    // a missing option.
    EXPECT_EQ(first.compression, -1);
    EXPECT_EQ(first.targetBitrate, 0);
    EXPECT_EQ(first.rtspPort, 8554);
    EXPECT_EQ(first.bitratePriority, 3);
    EXPECT_EQ(first.encoding, 1);
    EXPECT_EQ(first.stream.mediaName, "video");
    // Code 5 is the tcp default: -s udpm comes after this host and changes only the jobs from the
    // second one on.
    EXPECT_EQ(first.stream.transport, 5);
    EXPECT_EQ(first.path, "out");
    EXPECT_EQ(first.fileName, "x-1.1.1.1.txt");  // three jobs on x.txt: each its own file
    EXPECT_TRUE(first.frameMonitor);
    EXPECT_EQ(first.url, "");

    const JobOptions& second = parsed.result.requests[1].options;
    // A second -a replaces the list and does not add to it, so dumprtp and bitrate are gone.
    EXPECT_EQ(AnalyserNames(second), (std::vector<std::string>{"dumpnal"}));
    EXPECT_EQ(second.stream.transport, 2);
    // The resolution was given once, before the first host, and still holds because nothing
    // replaced it.
    EXPECT_EQ(second.resolution, "640x480");
    EXPECT_EQ(second.fileName, "x-1.1.1.2.txt");

    const JobOptions& third = parsed.result.requests[2].options;
    // The empty -a list clears the analysers for this host, which is how a line can turn them off
    // again.
    EXPECT_TRUE(third.analysers.empty());
    EXPECT_EQ(third.url, "rtsp://h/x");
    EXPECT_EQ(third.resolution, "640x480");  // the -r after the last host changes no job
}

// Pins the values that other code sees when an option is absent, so a changed default shows up
// here and not in the field.
TEST(ParseCommandLineTest, Defaults) {
    Parsed parsed = Parse({"1.1.1.1"});
    ASSERT_EQ(parsed.result.requests.size(), 1u);
    const JobOptions& options = parsed.result.requests[0].options;
    EXPECT_EQ(options.encoding, 2);
    EXPECT_EQ(options.stream.transport, 5);
    EXPECT_EQ(options.fileName, "-");
    // The -1 means that no -x was given. It cannot clash with a user's choice, since the command
    // line refuses ports outside 1 to 65535.
    EXPECT_EQ(options.rtspPort, -1);
    // Zero stands for no frame limit, which matches "run endless" in the usage text.
    EXPECT_EQ(options.frameLimit, 0);
    EXPECT_EQ(parsed.result.receiveBufferSize, 0);
    EXPECT_EQ(parsed.result.runTimeSeconds, 0);
}

TEST(ParseCommandLineTest, TransportWords) {
    // Words starting with tcp or http are accepted by their prefix, so tcpx counts as tcp and
    // https gives the same code as http. The udp words have to match exactly: udpx and udpmcc are
    // refused in the table above.
    const std::pair<const char*, int32_t> cases[] = {
        {"udp", 1}, {"udpm", 2}, {"tcp", 5}, {"tcpx", 5}, {"http", 7}, {"https", 7},
    };
    for (const auto& [word, code] : cases) {
        Parsed parsed = Parse({"-s", word, "1.1.1.1"});
        ASSERT_EQ(parsed.result.requests.size(), 1u) << word;
        EXPECT_EQ(parsed.result.requests[0].options.stream.transport, code) << word;
    }
}

TEST(ParseCommandLineTest, ProcessWideSettingsLastValidValueWins) {
    // The run time goes from 5, past the ignored -3, to 7, although that -E comes after the first
    // host. The -S 0 is skipped without a message, so 100000 stays and the output holds just the
    // one line about the timeout.
    Parsed parsed = Parse({"-E", "5", "-E", "-3", "-S", "100000", "-S", "0", "1.1.1.1", "-E", "7", "2"});
    EXPECT_EQ(parsed.output, "Incorrect timeout value ignored\n");
    EXPECT_EQ(parsed.result.runTimeSeconds, 7);
    EXPECT_EQ(parsed.result.receiveBufferSize, 100000);
}

/// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name has to outlive the object; the callers
    // here pass string literals. A null value means that the variable is to be absent.
    ScopedEnv(const char* name, const char* value) : name(name) {
        // The old value is copied before the change, because the text getenv returns may be
        // overwritten by setenv or unsetenv.
        if (const char* old = getenv(name)) saved = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // A variable that did not exist before is removed again, not left behind empty, and this also
    // happens when a failed ASSERT leaves the test early.
    ~ScopedEnv() {
        if (saved) {
            setenv(name, saved->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    const char* name;
    // Being optional, it can tell a variable that was unset from one that was set to an empty
    // text.
    std::optional<std::string> saved;
};

TEST(ParseCommandLineTest, CredentialsFromEnvironmentThenOptions) {
    // A null user or password means that the variable is unset during the case, whatever the shell
    // that started the tests has in it.
    struct Case {
        const char* user;
        const char* password;
        std::vector<const char*> args;
        const char* expectedUser;
        const char* expectedPassword;
    };
    // The two credentials are settled separately, each by option first, then environment, then
    // default: a password from the environment goes with the default user root.
    const Case cases[] = {
        {nullptr, nullptr, {"1.1.1.1"}, "root", "kelp"},
        {"alice", "secret", {"1.1.1.1"}, "alice", "secret"},
        {nullptr, "secret", {"1.1.1.1"}, "root", "secret"},
        {"alice", "secret", {"-U", "bob", "-P", "pw", "1.1.1.1"}, "bob", "pw"},
        {nullptr, nullptr, {"-P", "pw", "1.1.1.1"}, "root", "pw"},
    };
    for (const Case& c : cases) {
        // Both must be set before Parse runs, and both live for one pass of the loop, so the next
        // case starts from the original environment.
        ScopedEnv user("VIDSONDE_USER", c.user);
        ScopedEnv password("VIDSONDE_PASSWORD", c.password);
        Parsed parsed = Parse(c.args);
        ASSERT_EQ(parsed.result.requests.size(), 1u);
        EXPECT_EQ(parsed.result.requests[0].options.user, c.expectedUser);
        EXPECT_EQ(parsed.result.requests[0].options.password, c.expectedPassword);
    }
}

TEST(MakeStreamSpecificationTest, UrlOrVideoOptions) {
    struct Case {
        std::vector<const char*> args;
        int32_t transport;
        const char* url;
    };
    const Case cases[] = {
        {{"-r", "640x480", "-t", "2000", "-o", "quality"},
         5,
         "rtsp://10.0.0.9/tarn-media/media.amp?audio=0&videocodec=h264&resolution=640x480&videobitrate=2000"
         "&videobitratepriority=quality"},
        {{"-e", "jpeg", "-t", "1", "-m", "2", "-o", "none", "-g", "3", "-r", "1x1", "-f", "5", "-c", "7"},
         5,
         "rtsp://10.0.0.9/tarn-media/media.amp?audio=0&videocodec=jpeg&resolution=1x1&fps=5&compression=7"},
        {{"-e", "h265", "-t", "800", "-g", "50"},
         5,
         "rtsp://10.0.0.9/tarn-media/media.amp?audio=0&videocodec=h265&videobitrate=800&videokeyframeinterval=50"},
        {{"-c", "-1", "-g", "25"},
         5,
         "rtsp://10.0.0.9/tarn-media/media.amp?audio=0&videocodec=h264&compression=4294967295"
         "&videokeyframeinterval=25"},
        {{"-s", "http", "-t", "500"}, 7, "http://10.0.0.9/tarn-cgi/mjpg/video.cgi?&videobitrate=500"},
        {{"-u", "rtsp://10.0.0.1/x", "-r", "640x480"}, 5, "rtsp://10.0.0.1/x"},
        {{"-u", "/x", "-s", "udp"}, 1, "rtsp://10.0.0.9/x"},
        {{"-u", "/x", "-s", "http"}, 7, "http://10.0.0.9/x"},
        {{"-u", "http://10.0.0.1/mjpg"}, 7, "http://10.0.0.1/mjpg"},
        {{"-u", "HTTP://10.0.0.1/mjpg", "-s", "udp"}, 7, "HTTP://10.0.0.1/mjpg"},
        {{"-u", "Http://10.0.0.1/mjpg"}, 5, "Http://10.0.0.1/mjpg"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> args = c.args;
        // The host goes last, so all the options of the case stand before it and apply to it.
        args.push_back("10.0.0.9");
        Parsed parsed = Parse(args);
        ASSERT_EQ(parsed.result.requests.size(), 1u) << c.url;
        auto spec = MakeStreamSpecification(parsed.result.requests[0].options);
        EXPECT_EQ(spec->transport, c.transport) << c.url;
        EXPECT_EQ(spec->MakeUrl("10.0.0.9"), c.url);
    }
    Parsed parsed = Parse({"-T", "track2", "10.0.0.9"});
    EXPECT_EQ(MakeStreamSpecification(parsed.result.requests[0].options)->mediaName, "track2");
}

// The URL shown carries the port the session connects to, so that it can be pasted elsewhere.
TEST(MakeStreamSpecificationTest, DisplayUrlCarriesAPortOtherThanTheDefault) {
    // The port is handed to DisplayUrl directly and does not come from an -x option, so the
    // arguments hold nothing but the URL.
    struct Case {
        std::vector<const char*> args;
        uint32_t port;
        const char* shown;
    };
    // A port other than 554 is added, or replaces the one in the URL: 9000 becomes 8554. With 554
    // the URL stays as written, even if it names 9000. The colons in user:pw and in a=b:c must not
    // be taken for the start of a port, and http URLs are left as they are.
    const Case cases[] = {
        {{}, 554, "rtsp://10.0.0.9/tarn-media/media.amp?audio=0&videocodec=h264"},
        {{}, 8554, "rtsp://10.0.0.9:8554/tarn-media/media.amp?audio=0&videocodec=h264"},
        {{"-u", "/x"}, 8554, "rtsp://10.0.0.9:8554/x"},
        {{"-u", "rtsp://10.0.0.1/x"}, 8554, "rtsp://10.0.0.1:8554/x"},
        {{"-u", "rtsp://10.0.0.1:9000/x?a=b:c"}, 8554, "rtsp://10.0.0.1:8554/x?a=b:c"},
        {{"-u", "rtsp://user:pw@10.0.0.1"}, 8554, "rtsp://user:pw@10.0.0.1:8554"},
        {{"-u", "rtsp://10.0.0.1:9000/x"}, 554, "rtsp://10.0.0.1:9000/x"},
        {{"-u", "http://10.0.0.1:8080/mjpg"}, 8554, "http://10.0.0.1:8080/mjpg"},
        {{"-u", "http://10.0.0.1/mjpg"}, 8554, "http://10.0.0.1/mjpg"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> args = c.args;
        args.push_back("10.0.0.9");
        Parsed parsed = Parse(args);
        ASSERT_EQ(parsed.result.requests.size(), 1u) << c.shown;
        EXPECT_EQ(MakeStreamSpecification(parsed.result.requests[0].options)->DisplayUrl("10.0.0.9", c.port), c.shown);
    }
}

// A status of -1 means that the program did not start or did not end by exiting, for example
// because a signal stopped it.
struct ProgramRun {
    int status;
    std::string output;  // standard output
    std::string errors;  // standard error
};

/// Runs the real program with arguments that never reach the network.
ProgramRun RunBinary(const std::string& arguments) {
    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // picked.
    char errors[] = "/tmp/vidsonde-app-stderr-XXXXXX";
    ProgramRun run{-1, {}, {}};
    const int fd = mkstemp(errors);
    if (fd < 0) return run;
    // Only the name is needed; the shell opens the file again through the 2> redirection.
    close(fd);
    // popen offers a single pipe, so standard output uses that and standard error goes to the
    // file. Input from /dev/null is no terminal, so the program does not wait for Enter. The shell
    // splits the arguments at blanks, and anything special to it would need quoting.
    std::string command = std::string(VIDSONDE_BINARY) + " " + arguments + " </dev/null 2>" + errors;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
        char buffer[4096];
        // Reads until the program closes its output. Closing the pipe early could end the program
        // in the middle of a write and change its status.
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
        int wait = pclose(pipe);
        // pclose returns a wait status and not the exit code itself, so a refused command line
        // shows as 255 only after it is decoded.
        run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    }
    // Opened after pclose, when the program has ended and its error text is complete.
    if (FILE* file = fopen(errors, "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) run.errors.append(buffer, n);
        fclose(file);
    }
    unlink(errors);
    return run;
}

// Repeats a few cases from the tables through the real main program, to show that its exit code
// and its two output streams carry what the parser decided.
TEST(VidsondeBinaryTest, ExitStatuses) {
    ProgramRun help = RunBinary("-h");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(IsUsage(help.output)) << help.output;
    EXPECT_EQ(help.errors, "");

    ProgramRun badEncoding = RunBinary("-e foo 1.2.3.4");
    EXPECT_EQ(badEncoding.status, 255);
    EXPECT_EQ(badEncoding.output, "");
    EXPECT_EQ(badEncoding.errors, "Unsupported encoding: foo\n");

    // The version, with the commit when the build had one; never the usage.
    ProgramRun version = RunBinary("--version");
    EXPECT_EQ(version.status, 0);
    // The part in brackets is optional, and so is a suffix after the commit that starts with a
    // dash. Either vidsonde 1.2.3 or vidsonde 1.2.3 (git 0a1b2c3) would match, each followed by a
    // newline.
    EXPECT_TRUE(std::regex_match(version.output,
                                 std::regex("vidsonde [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [0-9a-f]+(-.*)?\\))?\n")))
        << version.output;
    // A host after --version changes nothing: the version is printed and no connection is tried.
    ProgramRun versionFirst = RunBinary("--version 1.2.3.4");
    EXPECT_EQ(versionFirst.output, version.output);

    // Options without a host end in the usage with status 0, the same outcome as the "no host" row
    // of the table.
    ProgramRun noHost = RunBinary("-M -r 640x480");
    EXPECT_EQ(noHost.status, 0);
    EXPECT_TRUE(IsUsage(noHost.output)) << noHost.output;
}

}  // namespace
