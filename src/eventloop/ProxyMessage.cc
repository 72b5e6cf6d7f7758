#include "eventloop/ProxyMessage.h"

const char* Name(ProxyKind kind)
{
    switch (kind) {
    case ProxyKind::None: return "None";
    case ProxyKind::BeginShutdown: return "BeginShutdown";
    case ProxyKind::StopLoop: return "StopLoop";
    case ProxyKind::AddSession: return "AddSession";
    case ProxyKind::RemoveSession: return "RemoveSession";
    case ProxyKind::InvokeCallback: return "InvokeCallback";
    case ProxyKind::InvokeResultCallback: return "InvokeResultCallback";
    case ProxyKind::NotifyUpstream: return "NotifyUpstream";
    case ProxyKind::NotifyDownstream: return "NotifyDownstream";
    case ProxyKind::InvokeCallbackOnce: return "InvokeCallbackOnce";
    case ProxyKind::InvokeResultCallbackOnce: return "InvokeResultCallbackOnce";
    }
    return "Unknown";
}
