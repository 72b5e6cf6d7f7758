#pragma once

#include <cstdint>

#include "monitor/StreamSnapshot.h"

/// The cause of a failed transfer. `curlCode` is the libcurl result (0 when the transfer
/// completed), `status` the RTSP or HTTP status of the answer (0 when none came), `keepAlive`
/// whether the failing request was a keep-alive. A failed keep-alive is always `KeepAlive`,
/// whatever the camera answered or however the connection broke: it fails on a session that
/// was set up, which neither a login nor a connect problem explains.
OutageCause CauseOfFailure(int curlCode, long status, bool keepAlive);

/// Why a watchdog found the stream silent, from its counts since the session (re)started and
/// whether the camera said RTCP BYE for the stream's source meanwhile (it ended the stream).
OutageCause CauseOfSilence(uint64_t packetsSinceStart, uint64_t framesSinceStart, bool sourceLeft);
