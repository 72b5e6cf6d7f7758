// Cost of one RTP packet on the receive path: descriptor, payload-type dispatch, the common
// packet path and H.264 depacketizing, against a plain copy of the same payload bytes. Every
// heap allocation in the timed loop is counted too (`allocs_per_packet`, `allocs_per_frame`):
// the steady state allocates per frame, never per packet.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "rtp/RtpH264Parser.h"
#include "rtp/RtpPacket.h"
#include "rtp/RtpPayloadTable.h"

// Every allocation of the process goes through malloc (operator new too); counted here and
// handed on to glibc's own.
extern "C" void* __libc_malloc(size_t size);
static std::atomic<uint64_t> allocations{0};
extern "C" void* malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

constexpr size_t kPacketBytes = 1400;  // what fits an interleaved frame from a typical camera
constexpr int kFragmentsPerFrame = 10;
constexpr uint8_t kPayloadType = 96;

class NullSink : public FrameSink {
public:
    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override { benchmark::DoNotOptimize(frame.get()); }
    void NotifyOutputs(int) override {}
};

/// One access unit as FU-A packets; the sequence number and time stamp are rewritten per use.
std::vector<std::vector<uint8_t>> MakeFrame() {
    std::vector<std::vector<uint8_t>> packets;
    for (int k = 0; k < kFragmentsPerFrame; ++k) {
        bool last = k == kFragmentsPerFrame - 1;
        std::vector<uint8_t> p(kPacketBytes, 0);
        p[0] = 0x80;
        p[1] = uint8_t((last ? 0x80 : 0) | kPayloadType);
        p[8] = 0xCA;
        p[9] = 0xFE;
        p[12] = 0x7C;  // FU indicator
        p[13] = uint8_t(0x01 | (k == 0 ? 0x80 : 0) | (last ? 0x40 : 0));
        for (size_t i = 14; i < p.size(); ++i) p[i] = uint8_t(i * 13);
        packets.push_back(std::move(p));
    }
    return packets;
}

void Stamp(std::vector<uint8_t>& p, uint16_t sequence, uint32_t timestamp) {
    p[2] = uint8_t(sequence >> 8);
    p[3] = uint8_t(sequence);
    p[4] = uint8_t(timestamp >> 24);
    p[5] = uint8_t(timestamp >> 16);
    p[6] = uint8_t(timestamp >> 8);
    p[7] = uint8_t(timestamp);
}

void BM_PacketPathH264(benchmark::State& state) {
    auto packets = MakeFrame();
    NullSink sink;
    RtpH264Parser parser(kPayloadType, 90000, std::string("\x67\x42\xC0\x1E", 4), {std::string("\x68\xCE\x3C\x80", 4)});
    parser.owner = &sink;
    RtpPayloadTable table;
    table.Register(kPayloadType, &parser);

    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    size_t k = 0;
    timespec arrival{};
    const uint64_t allocationsBefore = allocations.load();
    for (auto _ : state) {
        auto& bytes = packets[k];
        Stamp(bytes, sequence++, timestamp);
        auto packet = BuildRtpPacket(bytes);
        // The session reads the clock once per read of the connection, which holds many packets.
        if (k == 0) clock_gettime(CLOCK_MONOTONIC, &arrival);
        packet->arrival = arrival;
        if (!packet || !table.DispatchPacket(*packet)) state.SkipWithError("packet not taken");
        if (++k == packets.size()) {
            k = 0;
            timestamp += 3600;
        }
    }
    const double allocated = double(allocations.load() - allocationsBefore);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacketBytes));
    state.counters["lost"] = double(parser.Statistics()->lostPackets);
    state.counters["allocs_per_packet"] = allocated / double(state.iterations());
    state.counters["allocs_per_frame"] = allocated / double(parser.Statistics()->frames);
}
BENCHMARK(BM_PacketPathH264);

// Cameras that aggregate: every packet one STAP-A holding SPS, PPS and a whole slice, so each
// packet opens the aggregate, makes a frame and completes it.
void BM_PacketPathH264Aggregated(benchmark::State& state) {
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
    const std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
    std::vector<uint8_t> packet(12, 0);
    packet[0] = 0x80;
    packet[1] = uint8_t(0x80 | kPayloadType);
    packet[8] = 0xCA;
    packet[9] = 0xFE;
    packet.push_back(0x78);  // STAP-A
    const size_t sliceBytes = kPacketBytes - packet.size() - 2 * 3 - sps.size() - pps.size();
    for (const std::vector<uint8_t>* unit : {&sps, &pps}) {
        packet.push_back(uint8_t(unit->size() >> 8));
        packet.push_back(uint8_t(unit->size()));
        packet.insert(packet.end(), unit->begin(), unit->end());
    }
    packet.push_back(uint8_t(sliceBytes >> 8));
    packet.push_back(uint8_t(sliceBytes));
    packet.push_back(0x65);  // IDR slice
    for (size_t i = 1; i < sliceBytes; ++i) packet.push_back(uint8_t(i * 13));

    NullSink sink;
    RtpH264Parser parser(kPayloadType, 90000, "", {});
    parser.owner = &sink;
    RtpPayloadTable table;
    table.Register(kPayloadType, &parser);
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    for (auto _ : state) {
        Stamp(packet, sequence++, timestamp);
        timestamp += 3600;
        auto descriptor = BuildRtpPacket(packet);
        if (!descriptor || !table.DispatchPacket(*descriptor)) state.SkipWithError("packet not taken");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
    state.counters["frames"] = double(parser.Statistics()->frames);
}
BENCHMARK(BM_PacketPathH264Aggregated);

// The floor: copying the payload bytes into a frame-sized buffer, nothing else.
void BM_MemcpyPayload(benchmark::State& state) {
    auto packets = MakeFrame();
    std::vector<uint8_t> frame(65535 * 2);
    size_t offset = 0;
    size_t k = 0;
    for (auto _ : state) {
        const auto& bytes = packets[k];
        std::memcpy(frame.data() + offset, bytes.data() + 14, bytes.size() - 14);
        benchmark::ClobberMemory();
        offset += bytes.size() - 14;
        if (++k == packets.size()) {
            k = 0;
            offset = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacketBytes));
}
BENCHMARK(BM_MemcpyPayload);

}  // namespace
