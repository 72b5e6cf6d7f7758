/*
 * Starts the relay as a child process, learns its port from the first output line, and afterwards
 * gets its results from the truth file the relay writes. Actions, Summaries and Sent each read
 * that file afresh through Lines and pick their lines by the "action" member, so a call made while
 * the relay runs returns what has been written up to then.
 */
#include "support/ImpairmentRelay.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/FlatJson.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyTimeout = 10s;
constexpr auto kSummaryTimeout = 10s;
constexpr auto kStopTimeout = 5s;
constexpr const char* kReadyLine = "relay: ready rtsp=";

unsigned long Count(const std::string& line, const char* name) {
    return static_cast<unsigned long>(JsonNumber(line, name).value_or(-1));
}

}  // namespace

ImpairmentRelay::ImpairmentRelay(int cameraPort, const std::vector<std::string>& args) {
    static int serial = 0;
    // The process id keeps test programs running at once apart, and the serial number keeps relays
    // within one program apart.
    truthPath_ = "/tmp/vidsonde-relay-truth-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".jsonl";
    std::vector<std::string> command{VIDSONDE_SOURCE_DIR "/tools/relay",
                                     "--camera",
                                     "127.0.0.1:" + std::to_string(cameraPort),
                                     "--truth",
                                     truthPath_,
                                     "--max-seconds",
                                     "120"};
    command.insert(command.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(command);
    // Waiting for a line end, not just for the marker, ensures that the port's digits have arrived
    // in full. The first line decides: if the marker is not in the output by then, the start
    // counts as failed.
    if (!process_->WaitForOutput("\n", kReadyTimeout) || process_->Output().find(kReadyLine) == std::string::npos)
        throw std::runtime_error("relay not ready; its output:\n" + process_->Output());
    const std::string& out = process_->Output();
    // stoi stops at the first character that is not a digit, so "relay: ready rtsp=8554" followed
    // by a line end gives 8554.
    port_ = std::stoi(out.substr(out.find(kReadyLine) + std::string(kReadyLine).size()));
}

ImpairmentRelay::~ImpairmentRelay() {
    // SIGTERM lets the relay end by itself within kStopTimeout; if it is still running after that,
    // destroying process_ kills it. The truth file is removed only after the wait.
    process_->Signal(SIGTERM);
    process_->Wait(kStopTimeout);
    std::remove(truthPath_.c_str());
}

std::vector<std::string> ImpairmentRelay::Lines() const {
    std::vector<std::string> lines;
    // A file that cannot be opened yields no lines, so the readers built on this return empty
    // results instead of failing.
    std::ifstream file(truthPath_);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::string ImpairmentRelay::TruthText() const {
    std::string text;
    for (const auto& line : Lines()) text += line + "\n";
    return text;
}

bool ImpairmentRelay::WaitForSummaries(size_t streams) const {
    // Each check reads the whole file again, because the relay adds summaries while the test
    // waits.
    return WaitFor([&] { return Summaries().size() >= streams; }, kSummaryTimeout);
}

std::vector<RelayAction> ImpairmentRelay::Actions() const {
    std::vector<RelayAction> actions;
    for (const auto& line : Lines()) {
        const auto action = JsonMember(line, "action");
        // Every other action name is taken as a packet action, so a new kind of line in the truth
        // file must be excluded here too.
        if (!action || *action == "summary" || *action == "sent") continue;
        // Missing members get defaults: -1 for stream and index, 0 for ssrc and seq, false for
        // late.
        actions.push_back({*action, static_cast<int>(JsonNumber(line, "stream").value_or(-1)),
                           static_cast<uint32_t>(JsonNumber(line, "ssrc").value_or(0)),
                           static_cast<uint16_t>(JsonNumber(line, "seq").value_or(0)),
                           static_cast<long>(JsonNumber(line, "index").value_or(-1)),
                           JsonMember(line, "late").value_or("false") == "true"});
    }
    return actions;
}

std::vector<RelaySummary> ImpairmentRelay::Summaries() const {
    std::vector<RelaySummary> summaries;
    for (const auto& line : Lines()) {
        if (JsonMember(line, "action").value_or("") != "summary") continue;
        summaries.push_back({static_cast<int>(JsonNumber(line, "stream").value_or(-1)),
                             JsonMember(line, "transport").value_or(""),
                             static_cast<uint32_t>(JsonNumber(line, "ssrc").value_or(0)), Count(line, "packets"),
                             Count(line, "forwarded"), Count(line, "dropped"), Count(line, "duplicated"),
                             Count(line, "late"), Count(line, "unsent"), line});
    }
    return summaries;
}

std::vector<uint16_t> ImpairmentRelay::Sent() const {
    std::vector<uint16_t> sent;
    for (const auto& line : Lines())
        if (JsonMember(line, "action").value_or("") == "sent")
            sent.push_back(static_cast<uint16_t>(JsonNumber(line, "seq").value_or(0)));
    return sent;
}

bool InSequenceRange(uint16_t seq, uint16_t first, uint16_t highest) {
    // Both distances are measured from first, modulo 65536; the casts are needed because the
    // subtraction is done in int and can go negative. With first 65530 and highest 5 the range
    // spans 11: seq 2 lies 8 after first and is inside, seq 10 lies 16 after it and is outside.
    return static_cast<uint16_t>(seq - first) <= static_cast<uint16_t>(highest - first);
}
