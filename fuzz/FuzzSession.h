#pragma once

#include <string>
#include <string_view>

#include "rtp/RtpPayloadTable.h"
#include "session/SdpDescription.h"
#include "session/Session.h"

/// A session that never talks to a camera: it only holds the payload-type table and the
/// description that parsers and analysers look up on their session.
class FuzzSession : public Session {
public:
    explicit FuzzSession(NetworkThread* thread, std::string url = "rtsp://127.0.0.1/tarn-media/media.amp")
        : Session(std::move(url), "user", "secret", thread) {
        payloadTable = &table;
    }

    bool Stop() override { return true; }
    bool IsIdle() override { return true; }
    bool SetTransport(StreamTransport kind) override {
        transport = kind;
        return true;
    }
    int TransferDone(int) override { return TransferNothing; }
    bool Attach(CURLM*) override { return false; }

    /// Takes `sdp` as the answer to DESCRIBE.
    void Describe(std::string_view sdp) { description = SdpDescription::Parse(sdp); }

    RtpPayloadTable table;
};
