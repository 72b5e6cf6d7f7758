#pragma once

/// The reason phrase of an RTSP (or HTTP) status code, as the protocols' registries spell it;
/// null for a code neither defines.
const char* StatusReason(long status);
