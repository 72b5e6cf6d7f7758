/*
 * Turns an outage cause into a static string, which callers must not free.
 */
#include "monitor/StreamSnapshot.h"

const char* Name(OutageCause cause) {
    switch (cause) {
    case OutageCause::Unreachable: return "unreachable";
    case OutageCause::Login: return "login";
    case OutageCause::Refused: return "refused";
    case OutageCause::NoMedia: return "no_media";
    case OutageCause::NoFrames: return "no_frames";
    case OutageCause::Stalled: return "stalled";
    case OutageCause::Closed: return "closed";
    case OutageCause::KeepAlive: return "keepalive";
    case OutageCause::Frozen: return "frozen";
    }
    // Reached only for values outside the enumerators, such as 9 cast to the type.
    return "?";
}
