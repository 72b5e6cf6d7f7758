/*
 * Turns a message kind into its enumerator's name; a value outside the enumeration, which a raw
 * int32_t kind can hold, gives "Unknown".
 */
#include "eventloop/ProxyMessage.h"

const char* Name(ProxyKind kind) {
    switch (kind) {
    case ProxyKind::None: return "None";
    case ProxyKind::BeginShutdown: return "BeginShutdown";
    case ProxyKind::StopLoop: return "StopLoop";
    case ProxyKind::AddSession: return "AddSession";
    case ProxyKind::InvokeCallback: return "InvokeCallback";
    case ProxyKind::InvokeResultCallback: return "InvokeResultCallback";
    }
    return "Unknown";
}
