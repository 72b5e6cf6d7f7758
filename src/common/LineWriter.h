#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Writes the run's output streams on a thread of its own, so that a slow terminal, pipe or
/// disk never holds up the thread that reads the cameras. Flushed text waits in one buffer of
/// bounded size. A thread marked with DropWhenFullOnThisThread (the network thread) loses what
/// does not fit, counted per output; other threads (the main thread's few messages and the
/// report) are never refused and never wait.
class LineWriter {
public:
    static constexpr size_t kDefaultCapacityBytes = size_t(8) << 20;

    explicit LineWriter(size_t capacityBytes = kDefaultCapacityBytes);
    /// Finishes with the drop report on standard error, unless Finish was called. Streams
    /// opened here must be closed first: a program that cannot promise that keeps its writer
    /// until the process ends and calls Finish.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    /// A stream whose flushed text is written to `target` on the writer thread, in order.
    /// `name` is what the drop report calls it. With `closeTarget`, closing the returned stream
    /// closes `target` once the last of its text is written. Null when the stream cannot be made.
    FILE* Open(FILE* target, const std::string& name, bool closeTarget);

    /// Writes everything queued, ends the thread, flushes the targets still open and tells on
    /// `errors`, per output, how many lines were dropped. Later calls do nothing; text flushed
    /// after it is written at once by the thread that flushes it.
    void Finish(FILE* errors);

    /// Text flushed from the calling thread is dropped when the buffer is full.
    static void DropWhenFullOnThisThread();

    /// Lines dropped so far on the output called `name`.
    uint64_t DroppedLines(const std::string& name);
    /// Lines dropped so far on every output together.
    uint64_t DroppedLines();

private:
    struct Channel {
        LineWriter* writer = nullptr;
        FILE* target = nullptr;
        std::string name;
        bool closeTarget = false;
        std::string pending;
        uint64_t droppedLines = 0;
        bool closed = false;
    };

    static ssize_t OnWrite(void* cookie, const char* data, size_t size);
    static int OnClose(void* cookie);
    ssize_t Queue(Channel& channel, const char* data, size_t size);
    void Run();
    /// Closes (or, when not its own, flushes) the target of a closed channel.
    static void CloseTarget(const Channel& channel);
    /// Drops a closed channel, keeping its losses for the report. Under the lock.
    void Forget(const Channel& channel);
    /// The next channel with work, taking turns; null when there is none.
    Channel* NextChannel();

    const size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::unique_ptr<Channel>> channels;        // guarded by mutex
    std::vector<std::pair<std::string, uint64_t>> losses;  // of closed channels; guarded by mutex
    size_t queued = 0;                                     // guarded by mutex
    size_t cursor = 0;                                     // guarded by mutex
    bool stopping = false;                                 // guarded by mutex
    bool written = false;                                  // the thread is gone; guarded by mutex
    bool finished = false;
    std::thread thread;
};
