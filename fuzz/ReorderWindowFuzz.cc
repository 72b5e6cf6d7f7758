// The reorder window under any order of sequence numbers a network or a camera can produce:
// every packet that goes in comes out exactly once and unchanged, and nothing stays held past
// its window or beyond kMaxHeld.
//
// Input: operations, each an opcode byte (taken modulo 4) and its fields (big-endian):
//   0 packet:   u16 sequence, u8 milliseconds since the last operation
//   1 timer:    u8 milliseconds since the last operation
//   2 stop:     everything held is released
//   3 restart:  released, and the next packet begins a new sequence
// The window is 50 ms, as over UDP by default.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "FuzzInput.h"
#include "rtp/ReorderWindow.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

/// Packets as they went in. The bytes follow from the number alone, as a repeat's do on a real
/// network, so a repeat released as the held copy is still the packet that went in.
class Ledger {
public:
    static std::vector<uint8_t> Packet(uint16_t sequence) {
        std::vector<uint8_t> bytes = {uint8_t(sequence >> 8), uint8_t(sequence)};
        bytes.resize(bytes.size() + sequence % 61, uint8_t(sequence * 7));
        return bytes;
    }
    void Pushed(uint16_t sequence) { ++outstanding[sequence]; }
    void TakeAll(ReorderWindow& window) {
        while (const auto released = window.Next()) {
            const auto packet = released->packet;
            Check(packet.size() >= 2);
            const auto sequence = uint16_t(packet[0] << 8 | packet[1]);
            const std::vector<uint8_t> expected = Packet(sequence);
            Check(std::equal(packet.begin(), packet.end(), expected.begin(), expected.end()));
            auto count = outstanding.find(sequence);
            Check(count != outstanding.end() && count->second > 0);
            --count->second;
        }
    }
    bool AllOut() const {
        for (const auto& [sequence, count] : outstanding) {
            if (count != 0) return false;
        }
        return true;
    }

private:
    std::map<uint16_t, uint64_t> outstanding;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint32_t kWindowMs = 50;
    constexpr size_t kMaxOperations = 4096;
    FuzzInput input(data, size);
    ReorderWindow window(kWindowMs);
    Ledger ledger;
    uint64_t nowUs = 0;
    for (size_t operation = 0; operation < kMaxOperations && input.Remaining() > 0; ++operation) {
        switch (input.U8() % 4) {
        case 0: {
            const uint16_t sequence = input.U16();
            nowUs += uint64_t(input.U8()) * 1000;
            const std::vector<uint8_t> packet = Ledger::Packet(sequence);
            ledger.Pushed(sequence);
            window.Push(packet, sequence, nowUs);
            ledger.TakeAll(window);
            break;
        }
        case 1:
            nowUs += uint64_t(input.U8()) * 1000;
            window.Expire(nowUs);
            ledger.TakeAll(window);
            break;
        case 2:
            window.Flush();
            ledger.TakeAll(window);
            break;
        case 3:
            window.Restart();
            ledger.TakeAll(window);
            break;
        }
        Check(window.Held() <= ReorderWindow::kMaxHeld);
        const std::optional<uint64_t> deadline = window.DeadlineUs();
        Check(!deadline || *deadline > nowUs);
    }
    window.Flush();
    ledger.TakeAll(window);
    Check(window.Held() == 0);
    Check(ledger.AllOut());
    return 0;
}
