#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "session/Session.h"

class MultipartParser;

/// A stream that is one long HTTP GET answered with a multipart body of images (MJPEG); every
/// received byte goes to the attached parser, and the answer's boundary with it. Network
/// thread only.
class MultipartSession : public Session {
public:
    /// The transfer fails when fewer bytes than this arrive per second for kLowSpeedSeconds.
    static constexpr long kLowSpeedBytes = 10;
    static constexpr long kLowSpeedSeconds = 2;

    MultipartSession(std::string url, std::string user, std::string password, NetworkThread* thread);
    ~MultipartSession() override;

    bool Stop() override;
    bool IsIdle() override;
    bool SetTransport(StreamTransport kind) override;
    void SetUpHandle() override;
    bool CheckFailure(int curlCode, bool& retry) override;
    int TransferDone(int curlCode) override;
    bool Attach(CURLM* handle) override;

    /// The write handler's work: wakes the watchdog and feeds the parser.
    void Receive(std::span<const uint8_t> bytes);
    /// The header handler's work, one header line of an answer at a time: a status line starts
    /// a new answer for the parser, a multipart Content-Type gives it the boundary.
    void ReceiveHeader(std::string_view line);

    /// The unquoted boundary parameter of a header line "Content-Type: multipart/...;
    /// boundary=..." (names without regard to case); nothing for any other line.
    static std::optional<std::string> BoundaryOf(std::string_view headerLine);

    /// Set and cleared by the parser's Attach and Detach; not owned.
    MultipartParser* parser = nullptr;

private:
    static size_t OnData(char* data, size_t size, size_t count, void* session);
    static size_t OnHeader(char* data, size_t size, size_t count, void* session);
};
