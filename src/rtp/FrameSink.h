#pragma once

#include <memory>

class MediaFrame;

/// Where a stream parser hands finished frames and stream events (an input filter).
class FrameSink {
public:
    virtual ~FrameSink() = default;
    /// Takes ownership of a completed frame.
    virtual void SubmitFrame(std::unique_ptr<MediaFrame> frame) = 0;
    /// Announces an event code (for example EmptyFrame) to every consumer.
    virtual void NotifyOutputs(int code) = 0;
};
