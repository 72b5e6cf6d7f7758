#pragma once

#include <cstdint>

/// Codes of the filter graph's control protocol. Requests travel upstream from a consumer to
/// the producer of its queue; events travel downstream from the producer to its consumers.
/// They cross the thread proxy as plain ints, so the values are fixed.
enum class ControlCode : int32_t {
    // requests
    Start = 101,
    Stop = 104,
    Release = 105,
    // events
    Stopped = 1000,
    Started = 1001,
    TimedOut = 1002,
    FrameDropped = 1004,
    EmptyFrame = 1005,
    Interrupted = 2000,
    Resumed = 2001,
    ShutDown = 2002,
};

constexpr int32_t Value(ControlCode code) { return static_cast<int32_t>(code); }

constexpr const char* Name(ControlCode code) {
    switch (code) {
    case ControlCode::Start: return "Start";
    case ControlCode::Stop: return "Stop";
    case ControlCode::Release: return "Release";
    case ControlCode::Stopped: return "Stopped";
    case ControlCode::Started: return "Started";
    case ControlCode::TimedOut: return "TimedOut";
    case ControlCode::FrameDropped: return "FrameDropped";
    case ControlCode::EmptyFrame: return "EmptyFrame";
    case ControlCode::Interrupted: return "Interrupted";
    case ControlCode::Resumed: return "Resumed";
    case ControlCode::ShutDown: return "ShutDown";
    }
    return "unknown";
}
