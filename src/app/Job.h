#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "analysis/DecodeErrorLog.h"
#include "analysis/FrameMonitor.h"
#include "app/JobOptions.h"
#include "eventloop/Callback.h"
#include "rtp/StreamStatistics.h"

class CameraDriver;
class H26xDecoder;
class InputFilter;
class MediaQueue;
class StreamSpecification;
class VideoFrameH26x;

/// One measured stream: one address, one stream specification, one output stream and one
/// queue fed by the (possibly shared) input filter of that stream, with the report counters.
class Job {
public:
    Job(std::string host, CameraDriver* driver, JobOptions options, std::unique_ptr<StreamSpecification> spec,
        std::mutex* lock);
    virtual ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    /// Snapshots the statistics of the filter's first parser and asks the producer to stop.
    /// Network thread, under the application's lock.
    void Stop();
    /// The frame handler: called after every push into the job's queue.
    int HandleFrame(void* queue);
    /// "rtsp://" + host + path, or the complete URL; a password is shown as ***.
    std::string DisplayUrl() const;

    /// Opens the output stream ("-" is standard output); false with `error` set when it fails.
    bool OpenOutput(std::string& error);
    FILE* Output() const { return output; }
    void CloseOutput();

    std::string host;
    JobOptions options;
    std::unique_ptr<StreamSpecification> spec;
    InputFilter* filter = nullptr;
    std::unique_ptr<MediaQueue> queue;
    CameraDriver* driver;
    MethodCallback<Job> frameCallback;
    StreamStatistics statistics;
    /// Only jobs that print frame lines (-M) decode; made at their first H.26x frame, and
    /// made anew when the codec changes.
    std::unique_ptr<H26xDecoder> decoder;
    /// Frames the decoder rejected after it had a key frame.
    rtp_debug::DecodeErrorLog decodeErrors;
    rtp_debug::FrameMonitor monitor;
    timespec realtimeOffset{};

private:
    void Decode(const VideoFrameH26x& unit);

    /// The decoder has had a key frame: what it rejects from then on is the stream's fault.
    bool decoderHasKeyFrame = false;
    FILE* output = nullptr;
    bool ownsOutput = false;
    std::mutex* lock;
};
