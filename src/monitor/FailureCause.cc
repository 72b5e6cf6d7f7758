#include "monitor/FailureCause.h"

#include <curl/curl.h>

namespace {

constexpr long kFirstFailingStatus = 300;
constexpr long kUnauthorized = 401;
constexpr long kForbidden = 403;

OutageCause CauseOfCurlError(int curlCode) {
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT: return OutageCause::Unreachable;
    // The camera closed or reset the connection (got nothing, send or receive error, partial
    // answer, weird reply), and whatever else broke a transfer on a connection that was made.
    default: return OutageCause::Closed;
    }
}

}  // namespace

OutageCause CauseOfFailure(int curlCode, long status, bool keepAlive) {
    if (keepAlive) return OutageCause::KeepAlive;
    if (curlCode != CURLE_OK) return CauseOfCurlError(curlCode);
    if (status == kUnauthorized || status == kForbidden) return OutageCause::Login;
    if (status >= kFirstFailingStatus) return OutageCause::Refused;
    // The transfer ended without an error or a failing answer: the camera ended the stream.
    return OutageCause::Closed;
}

OutageCause CauseOfSilence(uint64_t packetsSinceStart, uint64_t framesSinceStart, bool sourceLeft) {
    if (sourceLeft) return OutageCause::Closed;
    // Frames first: a stream over HTTP delivers frames without counting packets.
    if (framesSinceStart > 0) return OutageCause::Stalled;
    if (packetsSinceStart > 0) return OutageCause::NoFrames;
    return OutageCause::NoMedia;
}
