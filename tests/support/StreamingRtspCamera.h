#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/H264Clip.h"
#include "support/RtspLoginCheck.h"
#include "support/StreamingCameraLog.h"

/// An RTSP camera on 127.0.0.1 (a free port) that streams: after PLAY it sends a real H.264
/// clip as RTP interleaved on the connection (channel 0, RTCP sender reports on channel 1) at a
/// fixed packet rate from a thread of its own, while another thread goes on reading and
/// answering the client's requests on the same connection; one writer lock keeps frames and
/// answers whole. It plays the habits of real cameras on cue (`Options`) and logs what it sent
/// and saw (`Log()`). Every thread ends by itself after `limit`, or when the object goes.
class StreamingRtspCamera {
public:
    /// The session description the DESCRIBE answer carries.
    enum class Description {
        H264,                     // H.264 with sprop-parameter-sets
        H265RtpmapH264Fmtp,       // rtpmap says H265, the fmtp is H.264's without parameter sets
        VideoAfterAudioNoRtpmap,  // audio and a back channel first, absolute controls, no video rtpmap
    };
    struct Options {
        CameraLogin login = CameraLogin::None;
        std::string user = "root";
        std::string password = "kelp";
        bool unauthorizedFirst = false;        // first request needing a login: 401 with an HTML body
        bool crlfAfterAnswers = false;         // CR LF after every answer
        int strayCrlfEvery = 0;                // a bare CR LF after every Nth frame (0: never)
        bool cameraRequestWithDollar = false;  // SET_PARAMETER with "$" in a header, every ~0.5 s
        bool cameraOptions = false;            // OPTIONS to the client, every ~0.5 s
        bool lowerCaseHeaders = false;         // answer header names in lower case
        bool splitAnswers = false;             // each answer in three writes, a few ms apart
        bool frameWithPlayAnswer = false;      // the first frame in the PLAY answer's write
        bool describeLengthPlusOne = false;    // DESCRIBE's Content-Length one more than its body
        bool staleSsrc = false;                // also packets of an old session (another SSRC)
        Description description = Description::H264;
        int packetRate = 300;            // stream packets per second
        int sessionTimeout = 2;          // seconds, announced in the Session header
        bool expireSessions = true;      // end a session silent for sessionTimeout + kExpiryGrace
        size_t maxPayload = 140;         // RTP payload size; the clip then makes ~25 pictures/s at 300/s
        std::chrono::seconds limit{40};  // everything stops by itself after this
        std::string logFile;             // the event lines also go there when set
    };

    static constexpr auto kExpiryGrace = std::chrono::seconds(1);
    static constexpr auto kCameraRequestInterval = std::chrono::milliseconds(500);
    static constexpr auto kRtcpInterval = std::chrono::seconds(1);
    static constexpr const char* kPath = "/media.amp";

    explicit StreamingRtspCamera(Options options);
    ~StreamingRtspCamera();
    StreamingRtspCamera(const StreamingRtspCamera&) = delete;
    StreamingRtspCamera& operator=(const StreamingRtspCamera&) = delete;

    /// Listening, with its clip loaded.
    bool Ready() const { return port != 0 && clip.has_value(); }
    int Port() const { return port; }
    /// rtsp://127.0.0.1:PORT/media.amp
    std::string Url() const;
    StreamingCameraLog Log() const;
    /// Waits until `done` holds for the log or `timeout` passes; returns whether it held.
    bool WaitFor(const std::function<bool(const StreamingCameraLog&)>& done, std::chrono::milliseconds timeout) const;
    /// Ends streaming, closes every connection and joins every thread; the log stays.
    void Stop();
    /// Sends no more requests of its own, so that none crosses a client's TEARDOWN.
    void HoldRequests() { holdRequests = true; }

private:
    struct Session;
    struct Connection;
    struct Message;
    struct Media {
        std::string control;  // as the SDP has it
        bool video = false;
    };

    void Accept();
    void Read(Connection& connection);
    void Handle(Connection& connection, const Message& request);
    void HandleAnswer(Connection& connection, const Message& answer);
    void Stream(Connection& connection, std::shared_ptr<Session> session, uint64_t firstIndex);
    void StartStream(Connection& connection, const std::shared_ptr<Session>& session, uint64_t firstIndex);
    void StopStream(Connection& connection);

    /// The bytes of stream packet `index` of a play (a stale packet before it when due, a
    /// CR LF after when due); `after` applies its counts to the log once written.
    std::string Frames(Connection& connection, Session& session, uint64_t index, std::function<void()>& after);
    std::string RtcpReport(Session& session);
    std::string CameraRequest(Connection& connection, Session& session, bool withDollar);
    std::string Answer(int status, const std::string& cseq, std::vector<std::pair<std::string, std::string>> headers,
                       const std::string& body, size_t announcedLength) const;
    bool Write(Connection& connection, const std::string& bytes, bool split);
    std::string Sdp(const std::string& contentBase) const;
    std::vector<Media> Medias() const;
    std::string ControlUrl(const Media& media, const std::string& contentBase) const;
    void Note(const std::string& line);  // with `mutex` held

    Options options;
    std::optional<H264Clip> clip;
    std::unique_ptr<RtspLoginCheck> login;
    int listener = -1;
    int port = 0;
    const std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> stop{false};
    std::atomic<bool> holdRequests{false};
    std::thread acceptor;

    mutable std::mutex mutex;  // guards everything below, and each Session
    mutable std::condition_variable changed;
    StreamingCameraLog log;
    std::vector<std::unique_ptr<Connection>> connections;
    std::map<std::string, std::shared_ptr<Session>> sessions;
    bool challenged = false;  // a 401 went out (or a login passed): every request is checked from then on
    uint32_t nextSession = 0;
    FILE* logFile = nullptr;
};
