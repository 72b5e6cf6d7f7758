#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "analysis/FrameMonitor.h"
#include "app/JobOptions.h"
#include "eventloop/Callback.h"
#include "rtp/StreamStatistics.h"

class CameraDriver;
class InputFilter;
class MediaDecoder;
class MediaQueue;
class StreamSpecification;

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
    std::unique_ptr<MediaDecoder> decoder;
    rtp_debug::FrameMonitor monitor;
    timespec realtimeOffset{};

private:
    FILE* output = nullptr;
    bool ownsOutput = false;
    std::mutex* lock;
};
