#pragma once

#include <cstdio>
#include <string>

class LineWriter;

/// Flushes a stream that carries the run's lines (analyser, monitor and report lines). The
/// first failure on a stream (a full disk, a removed file) is told once on the error stream,
/// naming the stream; the run goes on, and so does the counting.
void FlushLines(FILE* out);
/// The name the failure message gives `out`: the -F file name, "standard output".
void NameOutput(FILE* out, const std::string& name);
/// Before a named stream is closed, so that a later stream at the same address is not taken for it.
void ForgetOutput(FILE* out);
/// Where failures are told; standard error unless a test says otherwise.
void SetOutputErrorStream(FILE* errors);
/// Sends the run's output through `writer` from now on; null writes it in place (tests).
void UseLineWriter(LineWriter* writer);
/// `target` as the run writes it: through the line writer when there is one, under `name`;
/// with `closeTarget`, closing the result closes `target`. Without a writer, `target` itself.
FILE* QueueOutput(FILE* target, const std::string& name, bool closeTarget);
/// Where standard output lines go: through the line writer once there is one.
FILE* StandardOutput();
/// Lines the line writer had to drop so far, on every output; 0 without a line writer.
uint64_t DroppedOutputLines();
/// Where messages for the user go while the network thread runs: standard error, through the
/// line writer once there is one, so that a slow terminal never holds up the cameras.
FILE* StandardError();
