/*
 * Checks that LineWriter passes lines on to a slow target without holding up the thread that
 * writes them. The tests print numbered lines to the stream that Open returns, flush after each
 * one, and read the far end of a real pipe. A thread that has opted into dropping may lose lines,
 * which must then be counted and told on the error stream; other threads lose none. Closing the
 * stream closes the target, which gives the reader its end of file.
 */
#include "common/LineWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/OutputLines.h"

namespace {

using namespace std::chrono_literals;

// At 11 bytes a line this makes 220000 bytes, well over the 16 KiB buffer plus the 64 KiB a Linux
// pipe holds by default, so an unread pipe is sure to fill up.
constexpr int kLines = 20000;
constexpr char kName[] = "camera.txt";

/// A pipe whose reading end the test drains when it chooses to.
struct Pipe {
    int readEnd = -1;
    FILE* writeEnd = nullptr;
    Pipe() {
        int fds[2];
        if (pipe(fds) != 0) return;
        readEnd = fds[0];
        writeEnd = fdopen(fds[1], "wb");
    }
    ~Pipe() {
        // Only the reading end is closed here, as the writing end goes to the LineWriter and is
        // closed along with its stream.
        if (readEnd >= 0) close(readEnd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    /// Everything until the writing end is closed.
    std::string ReadAll() const {
        std::string text;
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(readEnd, buffer, sizeof buffer);
            // Zero means that the writing end is closed; an error ends the reading too. While that
            // end stays open this loop blocks, so it runs on a thread of its own or after the
            // stream is closed.
            if (got <= 0) return text;
            text.append(buffer, size_t(got));
        }
    }
};

/// Writes numbered lines, one flush each, as the analysers do.
void WriteLines(FILE* out, bool dropWhenFull) {
    // The choice holds for the calling thread, so it has to be made here, on the producer, and not
    // in the test body.
    if (dropWhenFull) LineWriter::DropWhenFullOnThisThread();
    for (int line = 0; line < kLines; ++line) {
        std::fprintf(out, "line %05d\n", line);
        FlushLines(out);
    }
}

/// How many whole numbered lines `text` holds; fails the test on a torn or out-of-order one.
int CheckLines(const std::string& text) {
    int count = 0;
    int last = -1;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated last line: " << text.substr(at);
            break;
        }
        const std::string line = text.substr(at, end - at);
        int number = -1;
        if (line.size() != 10 || std::sscanf(line.c_str(), "line %05d", &number) != 1 || number <= last) {
            ADD_FAILURE() << "line " << count << " is \"" << line << "\" after number " << last;
            break;
        }
        last = number;
        ++count;
        at = end + 1;
    }
    return count;
}

/// The error stream's text.
struct Errors {
    char* text = nullptr;
    size_t size = 0;
    // Must stay declared after text and size: members are initialised in order, and the
    // initialisers of those two would otherwise overwrite what open_memstream stored.
    FILE* stream = open_memstream(&text, &size);
    ~Errors() {
        std::fclose(stream);
        std::free(text);
    }
    std::string Told() {
        // The buffer pointer and the size are only up to date after a flush.
        std::fflush(stream);
        return std::string(text, size);
    }
};

}  // namespace

TEST(LineWriterTest, ABlockedPipeNeverHoldsUpTheNetworkThreadAndItsLossesAreTold) {
    Pipe pipe;
    ASSERT_NE(pipe.writeEnd, nullptr);
    Errors errors;
    LineWriter writer(16 * 1024);
    FILE* out = writer.Open(pipe.writeEnd, kName, true);
    ASSERT_NE(out, nullptr);

    // Nobody reads yet: the writer thread sits in write() once the pipe is full.
    auto producer = std::async(std::launch::async, [out] { WriteLines(out, true); });
    ASSERT_EQ(producer.wait_for(60s), std::future_status::ready) << "the writing thread was held up";
    // The producer has ended, so the count is final. Each line was either dropped or kept, which
    // is why the lines received and this number must add up to 20000.
    const uint64_t dropped = writer.DroppedLines(kName);
    EXPECT_GT(dropped, 0u);

    // Reading starts before the stream is closed and the writer finished, because what the writer
    // still holds cannot go out while the pipe is full.
    auto reader = std::async(std::launch::async, [&pipe] { return pipe.ReadAll(); });
    std::fclose(out);
    writer.Finish(errors.stream);
    const int received = CheckLines(reader.get());
    EXPECT_EQ(uint64_t(received) + dropped, uint64_t(kLines));
    EXPECT_EQ(errors.Told(), "vidsonde: " + std::to_string(dropped) +
                                 " output lines dropped on camera.txt: " + "the output could not keep up\n");
}

TEST(LineWriterTest, NothingIsLostWhenTheReaderKeepsUpOrTheWriterMayNotDrop) {
    struct Case {
        const char* name;
        bool dropWhenFull;
        size_t capacity;
        bool readWhileWriting;
    } cases[] = {
        {"network thread, reader keeps up", true, LineWriter::kDefaultCapacityBytes, true},
        {"main thread, tiny buffer, reader late", false, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        ASSERT_NE(pipe.writeEnd, nullptr);
        Errors errors;
        LineWriter writer(c.capacity);
        FILE* out = writer.Open(pipe.writeEnd, kName, true);
        std::future<std::string> reader;
        if (c.readWhileWriting) reader = std::async(std::launch::async, [&pipe] { return pipe.ReadAll(); });
        std::thread producer(WriteLines, out, c.dropWhenFull);
        // In the second case nobody reads until this returns, so the producer cannot be waiting
        // for the pipe. Whatever the pipe does not take has to be held beyond the 64-byte
        // capacity, which therefore limits only threads that may drop.
        producer.join();
        if (!c.readWhileWriting) reader = std::async(std::launch::async, [&pipe] { return pipe.ReadAll(); });
        std::fclose(out);
        writer.Finish(errors.stream);
        EXPECT_EQ(CheckLines(reader.get()), kLines);
        EXPECT_EQ(writer.DroppedLines(kName), 0u);
        EXPECT_EQ(errors.Told(), "");
    }
}

TEST(LineWriterTest, AfterFinishLinesAreWrittenAtOnceAndCloseClosesTheTarget) {
    Pipe pipe;
    ASSERT_NE(pipe.writeEnd, nullptr);
    Errors errors;
    LineWriter writer;
    FILE* out = writer.Open(pipe.writeEnd, kName, true);
    std::fputs("line 00000\n", out);
    FlushLines(out);
    writer.Finish(errors.stream);
    // The stream stays usable after Finish. This line must still arrive, and behind the earlier
    // one.
    std::fputs("line 00001\n", out);
    FlushLines(out);
    std::fclose(out);
    // EOF: the target was closed with the stream.
    EXPECT_EQ(pipe.ReadAll(), "line 00000\nline 00001\n");
    EXPECT_EQ(errors.Told(), "");
}
