#include "common/LineWriter.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>

#include "common/OutputLines.h"
#include "common/Signals.h"
#include "common/TerminalStatus.h"

namespace {

thread_local bool dropWhenFull = false;

uint64_t LinesIn(const char* data, size_t size) {
    const auto lines = static_cast<uint64_t>(std::count(data, data + size, '\n'));
    // A piece without an end of line is still (part of) a line lost.
    return std::max<uint64_t>(lines, 1);
}

}  // namespace

LineWriter::LineWriter(size_t capacityBytes) : capacity(capacityBytes) {
    // The writer inherits the mask in force when it is made: a write to a closed pipe leaves
    // its SIGPIPE pending here, and FlushLines sends one to the process, for the main thread.
    const sigset_t previous = BlockTerminationSignals();
    try {
        thread = std::thread(&LineWriter::Run, this);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LineWriter::~LineWriter() { Finish(stderr); }

FILE* LineWriter::Open(FILE* target, const std::string& name, bool closeTarget) {
    auto channel = std::make_unique<Channel>();
    channel->writer = this;
    channel->target = target;
    channel->name = name;
    channel->closeTarget = closeTarget;
    cookie_io_functions_t functions{};
    functions.write = &LineWriter::OnWrite;
    functions.close = &LineWriter::OnClose;
    FILE* stream = fopencookie(channel.get(), "w", functions);
    if (stream == nullptr) return nullptr;
    std::lock_guard lock(mutex);
    channels.push_back(std::move(channel));
    return stream;
}

ssize_t LineWriter::OnWrite(void* cookie, const char* data, size_t size) {
    auto* channel = static_cast<Channel*>(cookie);
    return channel->writer->Queue(*channel, data, size);
}

ssize_t LineWriter::Queue(Channel& channel, const char* data, size_t size) {
    // Called from inside stdio: nothing may escape, and a failure is a loss, not an error that
    // would stick to the stream.
    const auto whole = static_cast<ssize_t>(size);
    try {
        std::lock_guard lock(mutex);
        if (written) {
            // The writer is gone: what comes now is the caller's to write.
            const StatusPause pause(fileno(channel.target));
            std::fwrite(data, 1, size, channel.target);
            FlushLines(channel.target);
            return whole;
        }
        if (dropWhenFull && queued + size > capacity) {
            channel.droppedLines += LinesIn(data, size);
            return whole;
        }
        channel.pending.append(data, size);
        queued += size;
    } catch (...) {
        std::lock_guard lock(mutex);
        channel.droppedLines += LinesIn(data, size);
        return whole;
    }
    wake.notify_one();
    return whole;
}

int LineWriter::OnClose(void* cookie) {
    auto* channel = static_cast<Channel*>(cookie);
    LineWriter* writer = channel->writer;
    {
        std::lock_guard lock(writer->mutex);
        channel->closed = true;
        if (writer->written) {
            writer->CloseTarget(*channel);
            writer->Forget(*channel);
            return 0;
        }
    }
    writer->wake.notify_one();
    return 0;
}

LineWriter::Channel* LineWriter::NextChannel() {
    for (size_t i = 0; i < channels.size(); ++i) {
        const size_t at = (cursor + i) % channels.size();
        Channel* channel = channels[at].get();
        if (!channel->pending.empty() || channel->closed) {
            cursor = at + 1;
            return channel;
        }
    }
    return nullptr;
}

void LineWriter::Run() {
    std::unique_lock lock(mutex);
    for (;;) {
        Channel* channel = NextChannel();
        if (channel == nullptr) {
            if (stopping) return;
            wake.wait(lock);
            continue;
        }
        if (!channel->pending.empty()) {
            std::string text;
            text.swap(channel->pending);
            lock.unlock();
            {
                const StatusPause pause(fileno(channel->target));
                std::fwrite(text.data(), 1, text.size(), channel->target);
                FlushLines(channel->target);
            }
            lock.lock();
            // Room is given back only once the bytes are out: the bound is on what is held.
            queued -= text.size();
            continue;
        }
        // Closed, and everything written. Closing a file may take as long as writing to it.
        lock.unlock();
        CloseTarget(*channel);
        lock.lock();
        Forget(*channel);
    }
}

void LineWriter::CloseTarget(const Channel& channel) {
    if (channel.closeTarget) {
        ForgetOutput(channel.target);
        std::fclose(channel.target);
    } else {
        FlushLines(channel.target);
    }
}

void LineWriter::Forget(const Channel& channel) {
    if (channel.droppedLines != 0) losses.emplace_back(channel.name, channel.droppedLines);
    channels.erase(std::find_if(channels.begin(), channels.end(),
                                [&channel](const std::unique_ptr<Channel>& held) { return held.get() == &channel; }));
}

void LineWriter::Finish(FILE* errors) {
    if (finished) return;
    finished = true;
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
    std::lock_guard lock(mutex);
    written = true;
    std::vector<std::pair<std::string, uint64_t>> told = losses;
    for (const auto& channel : channels) {
        FlushLines(channel->target);
        if (channel->droppedLines != 0) told.emplace_back(channel->name, channel->droppedLines);
    }
    for (const auto& [name, lines] : told) {
        std::fprintf(errors, "vidsonde: %llu output lines dropped on %s: the output could not keep up\n",
                     static_cast<unsigned long long>(lines), name.c_str());
    }
    std::fflush(errors);
}

void LineWriter::DropWhenFullOnThisThread() { dropWhenFull = true; }

uint64_t LineWriter::DroppedLines() {
    std::lock_guard lock(mutex);
    uint64_t lines = 0;
    for (const auto& [lost, count] : losses) lines += count;
    for (const auto& channel : channels) lines += channel->droppedLines;
    return lines;
}

uint64_t LineWriter::DroppedLines(const std::string& name) {
    std::lock_guard lock(mutex);
    uint64_t lines = 0;
    for (const auto& [lost, count] : losses) lines += lost == name ? count : 0;
    for (const auto& channel : channels) lines += channel->name == name ? channel->droppedLines : 0;
    return lines;
}
