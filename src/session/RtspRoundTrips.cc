/*
 * Times one request at a time: Sent starts the clock, and the matching Done stops it and files the
 * figure if answered.
 */
#include "session/RtspRoundTrips.h"

#include <curl/curl.h>

#include "common/TimeHelpers.h"

void RtspRoundTrips::Sent(long request, const timespec& now) {
    pending = request;
    sentAt = now;
}

void RtspRoundTrips::Done(long request, bool answered, const timespec& now) {
    if (request != pending || pending == CURL_RTSPREQ_NONE) return;
    pending = CURL_RTSPREQ_NONE;
    if (!answered) return;
    const int64_t micros = MicrosecondsBetween(sentAt, now);
    switch (request) {
    case CURL_RTSPREQ_DESCRIBE: current.describeUs = micros; break;
    case CURL_RTSPREQ_SETUP: current.setupUs = micros; break;
    case CURL_RTSPREQ_PLAY:
        current.playUs = micros;
        // Copied only once PLAY is answered, so Last keeps the previous complete figures while a
        // new set-up runs.
        last = current;
        complete = true;
        break;
    default: break;
    }
}
