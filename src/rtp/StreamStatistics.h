#pragma once

#include <cstdint>
#include <ctime>

/// Counters of one stream parser. The counts cover every packet and frame the parser was
/// given, as the analysers see them; the rates cover what came after `start`.
struct StreamStatistics {
    timespec start{};
    timespec stop{};
    uint64_t packets = 0;  // distinct packets received: late ones included, duplicates not
    uint64_t lostPackets = 0;
    uint64_t frames = 0;
    uint64_t brokenFrames = 0;

    uint64_t latePackets = 0;       // arrived after a newer one; they fill a gap, they are not lost
    uint64_t duplicatePackets = 0;  // a number that had arrived already
    uint64_t strayPackets = 0;      // ignored: far from the sequence and not followed by a next
                                    // one, or from another source than the stream's
    uint64_t bytes = 0;             // RTP packets as received, headers included
    // The current sequence (since the first packet, a new PLAY or a restart of the numbers):
    // its first number, and its highest with the wraps counted in the bits above 16.
    bool sequenceSeen = false;
    uint16_t firstSequence = 0;
    uint64_t extendedHighestSequence = 0;  // cycles of 65536 in the upper bits
    uint64_t sequenceRestarts = 0;         // jumps beyond the dropout limit taken as a new sequence
    uint64_t keyFrames = 0;
    uint64_t decodeErrors = 0;
    uint64_t kernelDrops = 0;  // datagrams the kernel dropped for a full receive buffer
    double jitterMs = 0;       // RFC 3550 interarrival jitter, in the stream's clock
    timespec origin{};         // what the first-frame times count from; zero: `start`
    // Frames and bytes counted by `start` (the job's first frame included): the rates are
    // taken over what came after them.
    uint64_t framesBeforeStart = 0;
    uint64_t bytesBeforeStart = 0;
    int64_t firstFrameUs = -1;  // from the start of the job; -1 = none yet
    int64_t firstKeyFrameUs = -1;
    int64_t largestFrameGapUs = 0;  // longest time between two frames received
    bool clockDriftKnown = false;
    double clockDriftPpm = 0;  // camera clock against ours, slope over the run
};
