/*
 * Runs the binary under test through /bin/sh so that its two output streams end up in different
 * places. Standard output comes back through ChildProcess, while standard error goes to a
 * temporary file that is read and removed once the child object is gone.
 */
#include "support/SplitRun.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/ChildProcess.h"

namespace {

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    // A single quote closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

SplitRun RunVidsondeSplit(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                          const std::string& input) {
    char errors[] = "/tmp/vidsonde-stderr-XXXXXX";
    const int fd = mkstemp(errors);
    SplitRun run;
    if (fd < 0) return run;
    close(fd);
    // Through a shell only to keep standard error apart from standard output.
    std::string command = "exec " + Quoted(VIDSONDE_BINARY);
    for (const std::string& arg : args) command += " " + Quoted(arg);
    command += " <" + Quoted(input) + " 2>" + Quoted(errors);
    {
        ChildProcess child({"/bin/sh", "-c", command});
        run.status = child.Wait(limit);
        run.out = child.Output();
    }
    std::ifstream in(errors);
    run.err.assign(std::istreambuf_iterator<char>(in), {});
    unlink(errors);
    return run;
}
