#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "analysis/FrameMonitor.h"
#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"

/// Takes the frames a parser hands on as a job's consumers would: each gets its frame-monitor
/// line and is cloned, and its bytes are kept when a target compares runs.
class FrameRecorder : public FrameSink {
public:
    FrameRecorder(FILE* out, bool keepBytes) : out(out), keepBytes(keepBytes) {}

    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override {
        if (frame->Size() > MediaFrame::kMaxPayloadBytes) std::abort();
        monitor.PrintLine(out, *frame, timespec{});
        monitor.Advance(*frame);
        // A consumer's copy must hold exactly the original's bytes.
        const auto copy = frame->Clone();
        const auto a = frame->Bytes();
        const auto b = copy->Bytes();
        if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin())) std::abort();
        frame->TakeSei();
        if (keepBytes) frames.emplace_back(a.begin(), a.end());
        ++count;
    }
    void NotifyOutputs(int) override { ++events; }

    std::vector<std::vector<uint8_t>> frames;
    uint64_t count = 0;
    uint64_t events = 0;

private:
    FILE* out;
    bool keepBytes;
    rtp_debug::FrameMonitor monitor;
};
