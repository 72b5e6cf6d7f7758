#pragma once

/// A TCP port of 127.0.0.1 that nobody listened on a moment ago; 0 when none could be found.
/// Another program may take it before the caller does: a caller that must have it tries again.
int UnusedLocalPort();
