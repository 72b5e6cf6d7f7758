#include "app/Job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "analysis/PictureHash.h"
#include "analysis/VideoDecoder.h"
#include "app/OutputNames.h"
#include "app/TransportWords.h"
#include "camera/StreamSpecification.h"
#include "common/HidePassword.h"
#include "common/OutputLines.h"
#include "common/TextHelpers.h"
#include "common/TimeHelpers.h"
#include "media/ControlCode.h"
#include "media/InputFilter.h"
#include "media/MediaQueue.h"
#include "rtp/DecodedFrame.h"
#include "rtp/JpegPictureSize.h"
#include "rtp/MediaFrame.h"
#include "rtp/SpsPictureSize.h"
#include "rtp/StreamParser.h"
#include "rtp/VideoFrameH26x.h"
#include "session/RtspRtpSession.h"
#include "session/SdpDescription.h"
#include "session/Session.h"

namespace {

const char* CodecWord(const std::string& codec) {
    if (codec == "h264") return "H.264";
    if (codec == "h265") return "H.265";
    if (codec == "jpeg") return "JPEG";
    return nullptr;
}

StreamStatistics* FirstParserStatistics(InputFilter* filter) {
    if (filter == nullptr || filter->Parsers().empty() || !filter->Parsers().front()) return nullptr;
    return filter->Parsers().front()->Statistics();
}

// Creates each prefix of `path` in turn; stops at the first one that is neither an existing
// directory nor could be made (opening the file then reports the problem).
void MakeDirectories(const std::string& path) {
    std::vector<std::string> pieces;
    Split(path, pieces, '/');
    std::string prefix;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) prefix += '/';
        prefix += pieces[i];
        if (prefix.empty()) continue;  // the root of an absolute path
        struct stat info {};
        if (stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        if (mkdir(prefix.c_str(), 0777) != 0) return;
    }
}

}  // namespace

Job::Job(std::string host, CameraDriver* driver, JobOptions options, std::unique_ptr<StreamSpecification> spec,
         std::mutex* lock)
    : host(std::move(host)),
      options(std::move(options)),
      spec(std::move(spec)),
      driver(driver),
      frameCallback(this, &Job::HandleFrame),
      frozen(this->options.frozenAfterSeconds),
      realtimeOffset(rtp_debug::FrameMonitor::RealtimeOffset()),
      lock(lock) {
    startTime = MonotonicNow();
    statistics.start = startTime;
}

Job::~Job() {
    decoder.reset();
    if (queue) {
        PostResultToCallbacks(queue.get(), queue->upstreamListeners, static_cast<int>(ControlCode::Release));
        if (filter) filter->RemoveOutputQueue(queue.get());
    }
    CloseOutput();
    queue.reset();
}

std::string Job::DisplayUrl() const { return HidePassword(spec->DisplayUrl(host, uint32_t(rtspPort))); }

bool Job::OpenOutput(std::string& error) {
    if (options.fileName == "-") {
        output = StandardOutput();
        ownsOutput = false;
        return true;
    }
    if (!options.path.empty()) MakeDirectories(options.path);
    const std::string name = OutputPath(options.path, options.fileName);
    FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot open output file " + name + ": " + std::strerror(errno);
        return false;
    }
    NameOutput(file, name);
    // Closing the queued stream closes the file once its last line is written.
    output = QueueOutput(file, name, true);
    ownsOutput = true;
    return true;
}

void Job::CloseOutput() {
    if (output && ownsOutput) {
        ForgetOutput(output);
        std::fclose(output);
    }
    output = nullptr;
    ownsOutput = false;
}

StreamStatistics Job::LiveStatistics() const {
    if (const StreamStatistics* live = FirstParserStatistics(filter)) {
        StreamStatistics copy = *live;
        // The parser may be shared with other jobs; the decoder is this job's own.
        copy.decodeErrors = decodeErrors.Errors();
        return copy;
    }
    return statistics;
}

const Session* Job::CurrentSession() const { return filter != nullptr ? filter->GetSession() : nullptr; }

bool Job::SourceLeft() const {
    const Session* session = CurrentSession();
    return session != nullptr && session->SourceLeft();
}

void Job::NoteRestart(std::string cause, const timespec& now) {
    ++restartCount;
    audits.Restart();
    playingTold = false;
    if (restarts.size() >= kMaxRestartsKept) return;
    restarts.push_back(StreamRestart{MicrosecondsBetween(startTime, now), std::move(cause)});
}

StreamRecord Job::Record(const StreamStatistics& counters, bool live) const {
    StreamRecord record;
    record.job = index;
    record.host = host;
    record.url = DisplayUrl();
    const TransportWords* words = FindTransportWords(streamTransport != 0 ? streamTransport : spec->transport);
    record.transport = words != nullptr ? words->option : "other";
    record.codec = codec;
    record.picture = picture;
    record.statistics = counters;
    record.retries = retries;
    record.errors = errors;
    record.restarts = restarts;
    record.rtsp = live ? RtspAnswerTimes() : rtspTimings;
    record.diagnostics = live ? LiveDiagnostics(counters) : stoppedDiagnostics;
    if (watch) record.monitor = MonitorFigures(MonotonicNow());
    return record;
}

DiagnosticsRecord Job::Diagnostics(bool live) const {
    return live ? LiveDiagnostics(LiveStatistics()) : stoppedDiagnostics;
}

DiagnosticsRecord Job::LiveDiagnostics(const StreamStatistics& counters) const {
    DiagnosticsRecord d;
    const rtp_debug::TimestampAudit::Figures stamps = audits.Timestamps().Result();
    d.normalSteps = stamps.normalSteps;
    d.zeroSteps = stamps.zeroSteps;
    d.backwardSteps = stamps.backwardSteps;
    d.forwardJumps = stamps.forwardJumps;
    d.outOfOrder = stamps.outOfOrder;
    d.worstBackwardMs = stamps.worstBackwardMs;
    d.worstForwardMs = stamps.worstForwardMs;
    if (stamps.timestampRate > 0) d.timestampFps = stamps.timestampRate;
    if (stamps.arrivalRate > 0) d.arrivalFps = stamps.arrivalRate;
    if (const auto described = audits.DescribedRate()) {
        d.declaredFps = *described;
        d.declaredBy = "sdp";
    } else if (const auto sps = audits.SpsRate()) {
        d.declaredFps = *sps;
        d.declaredBy = "sps";
    }

    const rtp_debug::KeyFrameAudit::Figures keys = audits.KeyFrames().Result();
    d.frames = keys.frames;
    d.keyFrames = keys.keyFrames;
    if (keys.keyFrames >= 2) {
        d.meanGopFrames = keys.meanIntervalFrames;
        d.maxGopFrames = keys.maxIntervalFrames;
        d.meanGopSeconds = keys.meanIntervalSeconds;
    }
    // The interval still open counts too: a camera that stopped sending key frames (or never
    // sent one) has that long an interval at least.
    if (keys.frames > 0)
        d.maxGopSeconds = std::max(keys.maxIntervalSeconds, audits.KeyFrames().OpenIntervalSeconds(MonotonicNow()));
    d.parameterChanges = keys.parameterChanges;
    for (const auto& change : keys.changes) {
        if (d.changes.size() >= kMaxDiagnosticDetails) break;
        d.changes.push_back(
            {UnixSeconds(change.when, realtimeOffset), PictureSize{change.before.width, change.before.height},
             PictureSize{change.after.width, change.after.height}, change.before.profile, change.after.profile});
    }

    const Session* session = CurrentSession();
    d.reportsExpected = session != nullptr && dynamic_cast<const RtspRtpSession*>(session) != nullptr;
    if (const auto clock = session != nullptr ? session->CameraClockFigures() : std::nullopt) {
        d.senderReports = clock->reports;
        d.firstReportSeconds = clock->firstAfterSeconds;
        if (clock->reports >= 2) d.meanReportIntervalSeconds = clock->meanIntervalSeconds;
        if (clock->reports > 0) d.clockOffsetMs = clock->offsetMs;
        if (clock->driftKnown) d.reportDriftPpm = clock->driftPpm;
        d.clockSteps = clock->steps;
        for (const auto& step : clock->stepList) {
            if (d.steps.size() >= kMaxDiagnosticDetails) break;
            d.steps.push_back({step.wallWhen, step.sizeMs});
        }
    }
    // The drift figure of the counts is ADT's slope: > 0 when the camera's clock is slow.
    if (counters.clockDriftKnown) d.rtpDriftPpm = -counters.clockDriftPpm;
    d.frozenPeriods = frozen.Periods();
    d.frozenSeconds = frozen.FrozenSeconds();
    d.longestFrozenSeconds = frozen.LongestSeconds();
    return d;
}

MonitorRecord Job::MonitorFigures(const timespec& now) const {
    MonitorRecord figures;
    const OutageTracker& tracker = watch->Tracker();
    figures.up = tracker.Up();
    const timespec since = tracker.StateSince();
    figures.sinceUnix = UnixSeconds(since, realtimeOffset);
    if (tracker.Down()) {
        if (const auto cause = tracker.Cause()) figures.cause = Name(*cause);
        figures.status = tracker.Status();
    }
    figures.fps = watch->Fps();
    figures.reconnects = watch->ReconnectCount();
    figures.lastFrameAgeSeconds = watch->LastFrameAgeSeconds(now);
    for (uint64_t count : tracker.Outages()) figures.outages += count;
    figures.downSeconds = tracker.DownSeconds(now);
    figures.breakAges = watch->Breaks().Ages();
    figures.labels = watch->labels;
    return figures;
}

RtspTimings Job::RtspAnswerTimes() const {
    const Session* session = CurrentSession();
    if (const auto* rtsp = dynamic_cast<const RtspRtpSession*>(session)) return rtsp->Timings();
    return rtspTimings;
}

void Job::Stop() {
    rtspTimings = RtspAnswerTimes();
    if (StreamStatistics* live = FirstParserStatistics(filter)) {
        live->stop = MonotonicNow();
        statistics = *live;
        statistics.decodeErrors = decodeErrors.Errors();
    }
    stoppedDiagnostics = LiveDiagnostics(statistics);
    if (queue) PostResultToCallbacks(queue.get(), queue->upstreamListeners, static_cast<int>(ControlCode::Stop));
}

int Job::HandleFrame(void*) {
    std::unique_ptr<MediaFrame> frame = queue->Pop();
    if (!frame || output == nullptr) return 0;
    if (monitor.FrameCount() == 0) {
        // The rates are measured from the first frame, not from set-up; from then on they cover
        // the whole run, reconnections included. The counts go on from the stream's first
        // packet, which the analysers printed too.
        if (StreamStatistics* live = FirstParserStatistics(filter)) {
            const timespec now = MonotonicNow();
            live->start = now;
            live->framesBeforeStart = live->frames;
            live->bytesBeforeStart = live->bytes;
            live->largestFrameGapUs = 0;
            // The times to the first frames count from the job's start.
            live->origin = startTime;
            live->firstFrameUs = MicrosecondsBetween(startTime, now);
            live->firstKeyFrameUs = frame->IsKeyPicture() ? live->firstFrameUs : -1;
        }
    }
    const timespec now = MonotonicNow();
    if (options.frameMonitor) {
        // Only H.26x access units with NAL units and JPEG images get a NAL part: those decode.
        if (monitor.PrintLine(output, *frame, realtimeOffset)) {
            if (std::unique_ptr<DecodedFrame> picture = Decode(*frame); picture && picture->Picture() != nullptr)
                NotePictureHash(LumaHash(*picture->Picture()), now);
        }
    } else if (frame->IsKeyPicture()) {
        // Without pictures, a key frame whose coded data equals the previous one's shows the same.
        if (frame->kind == FrameKind::H26x)
            NotePictureHash(CodedPictureHash(static_cast<const VideoFrameH26x&>(*frame).codec, frame->Bytes()), now);
        else if (frame->kind == FrameKind::Jpeg)
            NotePictureHash(JpegPictureHash(frame->Bytes()), now);
    }
    if (!playingTold) {
        // Each start may bring another description.
        const Session* session = CurrentSession();
        const SdpDescription* description = session != nullptr ? session->Description() : nullptr;
        const SdpMedia* media = description != nullptr ? description->FindMedia(spec->mediaName) : nullptr;
        audits.SetDescribedRate(media != nullptr ? media->DeclaredFrameRate() : std::nullopt);
    }
    if (const StreamStatistics* live = FirstParserStatistics(filter)) {
        const uint64_t loss = live->lostPackets + live->brokenFrames;
        audits.Add(*frame, loss != lossSeen);
        lossSeen = loss;
    } else {
        audits.Add(*frame, false);
    }
    NotePicture(*frame);
    if (!playingTold) {
        // Told at the first frame of every start, when the codec (and, with a parameter set in
        // the frame, the picture size) is known.
        playingTold = true;
        FILE* errors = StandardError();
        std::fprintf(errors, "%s\n", PlayingLine().c_str());
        std::fflush(errors);
    }
    monitor.Advance(*frame);
    if (watch) watch->OnFrame(now, frozen.Frozen());
    TellClockSteps(now);
    if (options.frameLimit != 0 && monitor.FrameCount() >= static_cast<uint64_t>(options.frameLimit) && queue) {
        std::lock_guard<std::mutex> guard(*lock);
        Stop();
    }
    return 0;
}

void Job::NotePicture(const MediaFrame& frame) {
    // A job that shares another job's stream gets it over that job's transport.
    if (const Session* session = CurrentSession(); streamTransport == 0 && session != nullptr)
        streamTransport = static_cast<int32_t>(session->Transport());
    if (frame.kind == FrameKind::H26x) {
        codec = Name(static_cast<const VideoFrameH26x&>(frame).codec);
        // The audits have walked the unit's SPS, if it brought one.
        if (const auto& sps = audits.FrameSps()) picture = sps->size;
    } else if (frame.kind == FrameKind::Jpeg) {
        codec = "jpeg";
        if (auto size = JpegPictureSize(frame.Bytes())) picture = size;
    }
}

std::unique_ptr<DecodedFrame> Job::Decode(const MediaFrame& frame) {
    DecoderCodec codec = DecoderCodec::Jpeg;
    if (frame.kind == FrameKind::H26x)
        codec = ToDecoderCodec(static_cast<const VideoFrameH26x&>(frame).codec);
    else if (frame.kind != FrameKind::Jpeg)
        return nullptr;
    if (!decoder || decoder->Codec() != codec) {
        decoder = std::make_unique<VideoDecoder>(codec);
        decoderHasKeyFrame = false;
    }
    decoderHasKeyFrame = decoderHasKeyFrame || frame.IsKeyPicture();
    // Decoding tells whether the camera sends data that decodes, and gives the picture for the
    // frozen-picture check. Before the first key frame nothing can decode, which is no fault of
    // the stream.
    DecodeResult result = decoder->Decode(frame);
    if (result.rejected && decoderHasKeyFrame)
        decodeErrors.Count(output, monitor.FrameCount(), DisplayUrl(), MonotonicNow());
    return std::move(result.picture);
}

void Job::TellClockSteps(const timespec& now) {
    // Steps come with sender reports, seconds apart: a look once a second finds each in time.
    constexpr int64_t kLookUs = 1000000;
    if (!onClockStep || (!IsZero(lastClockCheck) && MicrosecondsBetween(lastClockCheck, now) < kLookUs)) return;
    lastClockCheck = now;
    const Session* session = CurrentSession();
    const auto clock = session != nullptr ? session->CameraClockFigures() : std::nullopt;
    if (!clock) return;
    // A session made anew counts its steps from 0.
    if (clock->steps < clockStepsTold) clockStepsTold = 0;
    for (uint64_t i = clockStepsTold; i < clock->steps && i < clock->stepList.size(); ++i)
        onClockStep(*this, clock->stepList[i].wallWhen, clock->stepList[i].sizeMs);
    clockStepsTold = clock->steps;
}

void Job::NotePictureHash(uint64_t hash, const timespec& now) {
    const std::optional<FrozenPicture::Event> event = frozen.Add(hash, now);
    if (!event) return;
    if (watch && event->frozen) watch->OnFrozen(event->since, now);
    if (onFrozen) onFrozen(*this, *event);
}

std::string Job::PlayingLine() const {
    std::string line = "vidsonde: playing " + DisplayUrl();
    if (const char* word = CodecWord(codec)) line += std::string(" ") + word;
    if (picture) line += " " + std::to_string(picture->width) + "x" + std::to_string(picture->height);
    if (const TransportWords* words = FindTransportWords(streamTransport != 0 ? streamTransport : spec->transport))
        line += std::string(" over ") + words->spoken;
    return line;
}
