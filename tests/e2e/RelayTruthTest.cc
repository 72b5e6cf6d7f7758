// The real vidsonde binary behind tools/relay, which drops, duplicates and reorders video RTP
// from the local test camera on a fixed seed and logs each packet it touched: the counts
// vidsonde reports must equal that log, over TCP interleaved and over UDP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FlatJson.h"
#include "support/ImpairmentRelay.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRunSeconds = 11;
// The camera sends about 110 packets a second. The plan spares the first two seconds, so the
// receiver has locked on and counts from before the first impaired packet, and the last
// three, so nothing is still held back in the relay when the receiver stops.
constexpr int kImpairFrom = 200;
constexpr int kImpairTo = 900;
constexpr unsigned long kCleanTail = 100;
constexpr auto kRunTimeout = 40s;
// A sequence step this large is a counting fault, never a loss on a test network.
constexpr unsigned kMaxStep = 1000;

struct Case {
    const char* name;
    const char* transport;
    std::vector<std::string> impairments;
    // Over UDP the reorder window puts late packets back in order before any parser sees
    // them; the cases that count late packets turn it off.
    bool reorderWindow = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> Impairments(int seed, std::vector<std::string> plan) {
    std::vector<std::string> args{"--log-sent",
                                  "--seed",
                                  std::to_string(seed),
                                  "--impair-from",
                                  std::to_string(kImpairFrom),
                                  "--impair-to",
                                  std::to_string(kImpairTo)};
    args.insert(args.end(), plan.begin(), plan.end());
    return args;
}

const std::vector<std::string> kLoss{"--loss", "1"};
const std::vector<std::string> kDuplicates{"--dup", "1"};
const std::vector<std::string> kReorder{"--reorder", "3", "--reorder-pct", "1"};
const std::vector<std::string> kAll{"--loss", "1", "--dup", "1", "--reorder", "3", "--reorder-pct", "1"};

const Case kCases[] = {
    {"TcpLoss", "tcp", Impairments(101, kLoss)},
    {"TcpDuplicates", "tcp", Impairments(102, kDuplicates)},
    {"TcpReorder", "tcp", Impairments(103, kReorder)},
    {"TcpAllAtOnce", "tcp", Impairments(104, kAll)},
    {"UdpLoss", "udp", Impairments(201, kLoss)},
    {"UdpDuplicates", "udp", Impairments(202, kDuplicates)},
    {"UdpReorder", "udp", Impairments(203, kReorder)},
    {"UdpAllAtOnce", "udp", Impairments(204, kAll)},
    {"UdpReorderInsideTheWindow", "udp", Impairments(205, kReorder), true},
    {"UdpAllAtOnceInsideTheWindow", "udp", Impairments(206, kAll), true},
};

/// One SEQUENCEALARM line: the number that came and the one expected.
struct Alarm {
    uint16_t seq, expected;
    bool operator==(const Alarm&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Alarm& alarm) {
    return out << alarm.seq << " (expected " << alarm.expected << ")";
}

/// The packets as a reorder window hands them on: each late one put back behind the packet
/// before it, as long as that one came (a window that waits for a lost packet releases the
/// later ones in order too).
std::vector<uint16_t> PutBackInOrder(std::vector<uint16_t> sent, const std::set<uint16_t>& late) {
    std::vector<uint16_t> ordered;
    for (uint16_t seq : sent) {
        if (!late.count(seq)) {
            ordered.push_back(seq);
            continue;
        }
        auto at = ordered.end();
        while (at != ordered.begin() && static_cast<int16_t>(*(at - 1) - seq) > 0) --at;
        ordered.insert(at, seq);
    }
    return ordered;
}

/// The breaks in the order the relay sent the packets: what an alarm on the wire would say.
std::vector<Alarm> Breaks(const std::vector<uint16_t>& sent) {
    std::vector<Alarm> breaks;
    for (size_t i = 1; i < sent.size(); ++i) {
        const auto expected = static_cast<uint16_t>(sent[i - 1] + 1);
        if (sent[i] != expected) breaks.push_back({sent[i], expected});
    }
    return breaks;
}

std::vector<Alarm> Alarms(const std::string& out) {
    static const std::regex line(R"(^SEQUENCEALARM:\t[^\t]*\t(\d+)\t(\d+) )");
    std::vector<Alarm> alarms;
    std::istringstream lines(out);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_search(text, match, line))
            alarms.push_back(
                {static_cast<uint16_t>(std::stoul(match[1])), static_cast<uint16_t>(std::stoul(match[2]))});
    }
    return alarms;
}

std::string Numbers(const std::set<uint16_t>& numbers) {
    std::string text;
    for (auto n : numbers) text += std::to_string(n) + " ";
    return text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class RelayTruth : public ::testing::TestWithParam<Case> {
protected:
    ~RelayTruth() override { std::remove(results.c_str()); }
    const std::string results = "/tmp/vidsonde-relay-run-" + std::to_string(getpid()) + ".json";
};

TEST_P(RelayTruth, CountsEqualWhatTheRelayDid) {
    const Case& c = GetParam();
    TestCam camera;
    ImpairmentRelay relay(camera.rtspPort(), c.impairments);
    auto args = VidsondeArgs({"-x", std::to_string(relay.rtspPort()), "-s", c.transport, "-a", "rtpseqalarm", "-E",
                              std::to_string(kRunSeconds), "--json", results});
    if (!c.reorderWindow) args.insert(args.end(), {"--reorder-window", "0"});
    args.push_back("127.0.0.1");
    ChildProcess run(args);
    ASSERT_EQ(run.Wait(kRunTimeout), 0) << run.Output();
    const std::string& out = run.Output();
    ASSERT_TRUE(relay.WaitForSummaries(1)) << relay.Output() << relay.TruthText();
    const auto summaries = relay.Summaries();
    ASSERT_EQ(summaries.size(), 1u) << relay.TruthText();
    const RelaySummary& summary = summaries[0];
    ASSERT_GE(summary.packets, kImpairTo + kCleanTail)
        << "the run ended before the impaired packets were all through: " << summary.line;
    EXPECT_EQ(summary.unsent, 0u) << summary.line;

    // Only what the relay did within the range vidsonde counted is compared.
    const std::string json = ReadFile(results);
    const auto first = JsonNumber(json, "first_sequence"), highest = JsonNumber(json, "highest_sequence");
    ASSERT_TRUE(first && highest) << json;
    const auto firstSeq = static_cast<uint16_t>(*first), highestSeq = static_cast<uint16_t>(*highest);
    std::set<uint16_t> dropped, late;
    unsigned long duplicated = 0;
    for (const auto& action : relay.Actions()) {
        if (!InSequenceRange(action.seq, firstSeq, highestSeq)) continue;
        if (action.action == "drop") dropped.insert(action.seq);
        if (action.action == "duplicate") ++duplicated;
        if (action.late) late.insert(action.seq);
    }
    EXPECT_EQ(JsonNumber(json, "lost"), dropped.size()) << json;
    EXPECT_EQ(JsonNumber(json, "duplicates"), duplicated) << json;
    if (!c.reorderWindow) {
        EXPECT_EQ(JsonNumber(json, "late"), late.size()) << json;
    }
    EXPECT_EQ(JsonNumber(json, "sequence_restarts"), 0) << json;
    for (const auto& option : c.impairments) {
        if (option == "--loss") {
            EXPECT_GT(dropped.size(), 1u) << "the seed drops too few to prove anything";
        } else if (option == "--dup") {
            EXPECT_GT(duplicated, 1u) << summary.line;
        } else if (option == "--reorder") {
            EXPECT_GT(late.size(), 1u) << relay.TruthText();
        }
    }

    const auto rows = ReportRows(out);
    ASSERT_EQ(rows.size(), 1u) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_EQ(rows[0].lostPackets, dropped.size()) << "dropped: " << Numbers(dropped) << "\n" << out;
    // The table's Packets column is what came plus what was lost: every number of the range
    // once, duplicates not counted again.
    EXPECT_EQ(rows[0].packets, static_cast<uint16_t>(highestSeq - firstSeq) + 1ul) << summary.line << "\n" << json;
    EXPECT_EQ(JsonNumber(json, "packets"), static_cast<uint16_t>(highestSeq - firstSeq) + 1ul - dropped.size()) << json;

    // The alarm lines are the breaks in what was sent, one for one; none steps by thousands.
    const auto alarms = Alarms(out);
    const auto sent = relay.Sent();
    EXPECT_EQ(alarms, Breaks(c.reorderWindow ? PutBackInOrder(sent, late) : sent));
    if (c.reorderWindow && dropped.empty()) {
        EXPECT_EQ(rows[0].brokenFrames, 0u) << "late packets broke frames although none was lost";
    }
    for (const Alarm& alarm : alarms) {
        const auto forward = static_cast<uint16_t>(alarm.seq - alarm.expected);
        const auto backward = static_cast<uint16_t>(alarm.expected - alarm.seq);
        EXPECT_LT(std::min(forward, backward), kMaxStep) << alarm;
    }
}

INSTANTIATE_TEST_SUITE_P(Impairments, RelayTruth, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
