/*
 * Turns a job's session errors, frame count and transport word into one line for the user, or into
 * nothing when frames came and the session did not give up. The last error decides the wording:
 * one with a curl code is told in libcurl's own text, one without is read as the camera's status
 * and may carry advice on what to change.
 */
#include "app/JobFailure.h"

#include <curl/curl.h>

#include <utility>

#include "app/TransportWords.h"
#include "common/StatusReason.h"

namespace {

constexpr long kUnauthorized = 401;
constexpr long kUnsupportedTransport = 461;

std::string Tries(size_t count) { return count == 1 ? "1 try" : std::to_string(count) + " tries"; }

/// What the camera's failing answer means for the user.
std::string StatusAdvice(long status, std::string_view transport) {
    if (status == kUnauthorized) return "login refused (401): check -U/-P or VIDSONDE_PASSWORD";
    std::string words = "camera answered " + std::to_string(status);
    if (const char* reason = StatusReason(status)) words += std::string(" ") + reason;
    if (status == kUnsupportedTransport) {
        // RTP goes over TCP or UDP: a camera that refuses the one may offer the other.
        const TransportWords* tcp = FindTransportWords(int32_t(StreamTransport::RtspInterleaved));
        const TransportWords* udp = FindTransportWords(int32_t(StreamTransport::UdpUnicast));
        // Each option is tried as the refused one, so the TCP word leads to the UDP suggestion and
        // the reverse. Any other word leaves the loop and gets the general hint.
        for (const auto& [refused, other] : {std::pair{tcp, udp}, std::pair{udp, tcp}}) {
            if (transport == refused->option)
                return words + ": it does not offer RTP over " + refused->spoken + ", try -s " + other->option;
        }
        return words + ": it does not offer this transport, try another -s";
    }
    return words;
}

}  // namespace

std::string CurlCodeWords(int code) {
    return std::to_string(code) + " (" + curl_easy_strerror(static_cast<CURLcode>(code)) + ")";
}

std::string StatusWords(long status) {
    const char* reason = StatusReason(status);
    return reason == nullptr ? std::to_string(status) : std::to_string(status) + " (" + reason + ")";
}

std::optional<std::string> DescribeJobFailure(const std::vector<SessionError>& errors, uint64_t frames,
                                              std::string_view transport) {
    // A Retry at the end means the session was still trying, so earlier errors go unreported once
    // frames have come.
    const bool gaveUp = !errors.empty() && errors.back().action != SessionError::Action::Retry;
    if (frames > 0 && !gaveUp) return std::nullopt;
    const std::string lead = frames == 0 ? "no stream: " : "stream given up: ";
    // Only reached with frames == 0, since an empty list makes gaveUp false. back() below relies
    // on this return.
    if (errors.empty()) return std::string("no frame received");
    const SessionError& last = errors.back();
    if (last.curlCode == 0) return lead + StatusAdvice(last.status, transport);
    std::string text = curl_easy_strerror(static_cast<CURLcode>(last.curlCode));
    return lead + text + " (" + Tries(errors.size()) + ")";
}
