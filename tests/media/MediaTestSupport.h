#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "eventloop/Callback.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/ThreadProxy.h"
#include "media/ControlCode.h"
#include "rtp/MediaFrame.h"

namespace media_test {

/// Records every (argument, code) it is called with, in order.
class EventRecorder : public ResultCodeCallback {
public:
    using ResultCodeCallback::Call;
    int Call(void* arg, int code) override {
        events.emplace_back(arg, code);
        return result;
    }
    int Count(ControlCode code) const {
        int n = 0;
        for (const auto& event : events) n += event.second == Value(code);
        return n;
    }
    std::vector<int> Codes() const {
        std::vector<int> codes;
        for (const auto& event : events) codes.push_back(event.second);
        return codes;
    }

    std::vector<std::pair<void*, int>> events;
    int result = 0;
};

/// Hands every posted message to its receiver without running the loop; messages that the
/// receivers post in turn are handed out too. Bounded, so a feedback loop cannot hang a test.
inline void Drain(NetworkThread& thread) {
    // As the loop's iterations would: messages, and what was left for the next one.
    for (int round = 0; round < 100 && thread.Proxy()->HasPending(); ++round) {
        thread.DeleteDoomed();
        thread.Proxy()->Receive(nullptr);
    }
    thread.DeleteDoomed();
}

/// A frame whose one payload byte is `id`; `empty` leaves it without payload.
inline std::unique_ptr<MediaFrame> MakeFrame(bool key, uint8_t id, bool empty = false) {
    auto frame = std::make_unique<MediaFrame>(16);
    if (!empty) frame->Append(&id, 1);
    frame->keyFrame = key;
    return frame;
}

/// The id MakeFrame gave the frame; -1 for an empty one.
inline int FrameId(const MediaFrame& frame) { return frame.Size() == 0 ? -1 : frame.Bytes()[0]; }

}  // namespace media_test
