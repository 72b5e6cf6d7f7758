#pragma once

/// The whole run: start-up, command line, job set-up, the polling loop, shutdown and the
/// report. Returns the process exit status.
int RunProgram(int argc, const char* const argv[]);
