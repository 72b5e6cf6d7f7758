/*
 * Collects packet and byte counts per stream and prints them as a table each time its timer fires.
 * Parsers add a row once and count into it by index; each report prints the counts, sets them to
 * zero and starts the next interval.
 */
#include "analysis/BitrateReporter.h"

#include "common/OutputLines.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"

namespace rtp_debug {

namespace {

// Never destroyed in a run: its timer belongs to a network thread that may be gone by the
// time static objects are destroyed.
BitrateReporter* shared = nullptr;

// kbit/s with 1 kbit = 1024 bits; an interval of no length has no rate.
double Kbits(uint64_t byteCount, double seconds) {
    // For example, 3,840,000 bytes in 30 seconds are 30,720,000 bits, or 1000 kbit/s.
    return seconds > 0 ? double(byteCount) * 8.0 / 1024 / seconds : 0.0;
}

}  // namespace

BitrateReporter::BitrateReporter(FILE* out, Clock clock)
    : out(out), clock(std::move(clock)), reportCallback(this, &BitrateReporter::Report) {}

BitrateReporter::~BitrateReporter() {
    // The timer holds a pointer to this object's callback, so it must not outlive the object.
    if (thread != nullptr && timer != nullptr) thread->CancelTimer(timer);
}

BitrateReporter* BitrateReporter::Shared(NetworkThread* thread) {
    // Only the first call's thread is used; later calls get the same reporter whatever they pass.
    if (shared == nullptr) {
        // The table goes where the jobs' standard output lines go, in their order.
        shared = new BitrateReporter(StandardOutput());
        shared->Start(thread);
    }
    return shared;
}

void BitrateReporter::ResetSharedForTest() {
    delete shared;
    shared = nullptr;
}

timespec BitrateReporter::Now() const { return clock ? clock() : MonotonicNow(); }

void BitrateReporter::Start(NetworkThread* thread) {
    this->thread = thread;
    if (thread != nullptr) {
        timer = thread->CreateTimer(&reportCallback, kIntervalMs, true);
        // Milliseconds times 1000, widened to 64 bits first: 30000 becomes 30,000,000.
        thread->ArmTimer(timer, uint64_t(kIntervalMs) * 1000, true, nullptr);
    }
    fprintf(out, "Reporting RTP packet statistics every %i milliseconds...\n\n\n%-61s\t%5s\t%8s\t%s\n",
            int(kIntervalMs), "URL", "Packets", "Bytes", "Kbit/s");
    FlushLines(out);
    intervalStart = Now();
}

uint32_t BitrateReporter::AddRow(std::string name) {
    // The three vectors grow together and never shrink, so an index stays valid for the reporter's
    // life.
    names.push_back(std::move(name));
    bytes.push_back(0);
    packets.push_back(0);
    return uint32_t(names.size() - 1);
}

void BitrateReporter::Count(uint32_t row, uint64_t byteCount) {
    if (row >= names.size()) return;
    bytes[row] += byteCount;
    packets[row] += 1;
}

int BitrateReporter::Report(void*) {
    const timespec now = Now();
    // Rates use the time measured, not the nominal interval, so a late timer does not inflate
    // them.
    const double elapsed = SecondsBetween(intervalStart, now);
    uint64_t totalPackets = 0;
    uint64_t totalBytes = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        // Names are cut at 60 characters, which with the colon fits the heading's 61-character
        // column.
        fprintf(out, "%-.60s:\t%5zu\t%8zu\t%-9.2f\n", names[i].c_str(), size_t(packets[i]), size_t(bytes[i]),
                Kbits(bytes[i], elapsed));
        totalPackets += packets[i];
        totalBytes += bytes[i];
        packets[i] = 0;
        bytes[i] = 0;
    }
    if (names.size() >= 2) {
        // The last column is the mean packet size in whole bytes: 3000 bytes in 4 packets give
        // 750. With no packets it is 0, which avoids a division by zero.
        fprintf(out, "%-61s\t%5zu\t%8zu\t%9.2f\t%zu\n\n", "Total:", size_t(totalPackets), size_t(totalBytes),
                Kbits(totalBytes, elapsed), size_t(totalPackets == 0 ? 0 : totalBytes / totalPackets));
    }
    FlushLines(out);
    intervalStart = now;
    return 0;
}

}  // namespace rtp_debug
