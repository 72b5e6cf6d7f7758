#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/DecodeErrorLog.h"
#include "analysis/FrameAudits.h"
#include "analysis/FrameMonitor.h"
#include "analysis/FrozenPicture.h"
#include "app/JobOptions.h"
#include "app/StreamRecord.h"
#include "app/StreamRestart.h"
#include "app/StreamWatch.h"
#include "eventloop/Callback.h"
#include "rtp/StreamStatistics.h"
#include "session/RtspRoundTrips.h"

class CameraDriver;
class VideoDecoder;
class InputFilter;
class MediaQueue;
class Session;
class StreamSpecification;
class VideoFrameH26x;
class DecodedFrame;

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
    /// "rtsp://" + host + path, or the complete URL, with the RTSP port when it is not 554; a
    /// password is shown as ***.
    std::string DisplayUrl() const;
    /// The live counters of the stream while it runs, else the last snapshot. Network thread,
    /// or after the network thread has ended.
    StreamStatistics LiveStatistics() const;
    /// The session of the job's input; none before the job is wired or after it shut down.
    const Session* CurrentSession() const;
    /// Whether the camera said RTCP BYE for the stream's source since its last PLAY.
    bool SourceLeft() const;
    /// What the results file tells about this job, with the given counters. `live` while
    /// the stream runs (network thread); else the RTSP times are those Stop found.
    StreamRecord Record(const StreamStatistics& counters, bool live) const;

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
    /// Only jobs that print frame lines (-M) decode; made at their first H.26x or JPEG frame,
    /// and made anew when the codec changes.
    std::unique_ptr<VideoDecoder> decoder;
    /// Frames the decoder rejected after it had a key frame.
    rtp_debug::DecodeErrorLog decodeErrors;
    rtp_debug::FrameMonitor monitor;
    /// Whether the picture still changes: each key frame's coded picture, or with -M each
    /// decoded picture.
    FrozenPicture frozen;
    /// RTP timestamps and key frames, audited on every frame.
    rtp_debug::FrameAudits audits;
    /// Told when the picture froze or moved again; set by whoever writes the lines.
    std::function<void(Job&, const FrozenPicture::Event&)> onFrozen;
    /// Told once of each step of the camera's wall clock that its sender reports show: when
    /// (Unix seconds) and by how much (ms, + = ahead).
    std::function<void(Job&, double atUnix, double sizeMs)> onClockStep;
    timespec realtimeOffset{};
    /// In the long-running mode: whether the stream is up, its outages and reconnections.
    /// Null otherwise.
    std::unique_ptr<StreamWatch> watch;
    /// Stopped for good (a target that left the list, a probe that is over): destroyed once
    /// its stream has stopped.
    bool retiring = false;
    /// Made for one /probe: its figures go to the prober, not into the scrapes.
    bool probe = false;

    /// Position on the command line over all shards, counted from 0.
    size_t index = 0;
    /// The RTSP port the job's session connects to.
    int32_t rtspPort = 554;
    /// Told by the frames: the codec name and the picture size of the latest parameter set.
    std::string codec;
    std::optional<PictureSize> picture;
    /// Failed transfers of the session, as the error policy saw them; at most kMaxErrorsKept.
    static constexpr size_t kMaxErrorsKept = 32;
    std::vector<SessionError> errors;
    uint32_t retries = 0;
    /// The transport of the session the frames came over; 0 until the first frame.
    int32_t streamTransport = 0;
    /// When the job was made: restarts and the first-frame times count from here.
    timespec startTime{};
    /// Each time the stream was set up again, oldest first; at most kMaxRestartsKept, the
    /// retry count goes on beyond them.
    static constexpr size_t kMaxRestartsKept = 64;
    std::vector<StreamRestart> restarts;
    /// Every restart, beyond the ones kept too.
    uint64_t restartCount = 0;
    /// Records a restart of the stream at `now` (monotonic); the next frame is told as a new start.
    void NoteRestart(std::string cause, const timespec& now);
    /// Whether the stream has delivered a frame since it was last (re)started.
    bool Playing() const { return playingTold; }
    /// `vidsonde: playing URL H.264 640x480 over TCP`, with what is known of the codec and size.
    std::string PlayingLine() const;
    /// DESCRIBE, SETUP and PLAY round trips of the stream's last set-up; all -1 for a stream
    /// not over RTSP or not set up. From the session while it is there, else as Stop found them.
    RtspTimings RtspAnswerTimes() const;
    /// What the frames and the camera's sender reports tell: from the live stream while it runs,
    /// else as Stop found it.
    DiagnosticsRecord Diagnostics(bool live) const;
    /// The long-running mode's figures at `now`; only with a watch.
    MonitorRecord MonitorFigures(const timespec& now) const;

private:
    /// Decodes an H.26x access unit or a JPEG image; the picture, if one came out.
    std::unique_ptr<DecodedFrame> Decode(const MediaFrame& frame);
    void NotePicture(const MediaFrame& frame);
    /// Feeds the frozen-picture check: `hash` of a picture that arrived at `now`.
    void NotePictureHash(uint64_t hash, const timespec& now);
    /// Tells the camera clock's steps that are new since the last look, about once a second.
    void TellClockSteps(const timespec& now);
    timespec lastClockCheck{};
    uint64_t clockStepsTold = 0;

    /// The decoder has had a key frame: what it rejects from then on is the stream's fault.
    bool decoderHasKeyFrame = false;
    /// The playing line was written for the current start of the stream. Network thread.
    bool playingTold = false;
    RtspTimings rtspTimings;
    DiagnosticsRecord stoppedDiagnostics;
    /// Lost packets and broken frames of the stream at the frame before: a change means loss.
    uint64_t lossSeen = 0;
    DiagnosticsRecord LiveDiagnostics(const StreamStatistics& counters) const;
    FILE* output = nullptr;
    bool ownsOutput = false;
    std::mutex* lock;
};
