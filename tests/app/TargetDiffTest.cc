#include "app/TargetDiff.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

MonitorTarget Target(const char* address, Labels labels = {}, const char* resolution = "") {
    MonitorTarget target;
    target.key = address;
    target.request.address = inet_addr(address);
    target.request.options.resolution = resolution;
    target.labels = std::move(labels);
    return target;
}

MonitorTarget UrlTarget(const char* url) {
    MonitorTarget target;
    target.key = url;
    target.request.options.url = url;
    return target;
}

/// The keys an index list names in `list`.
std::vector<std::string> Keys(const std::vector<MonitorTarget>& list, const std::vector<size_t>& indexes) {
    std::vector<std::string> keys;
    for (size_t index : indexes) keys.push_back(list.at(index).key);
    return keys;
}

struct DiffCase {
    const char* name;
    std::vector<MonitorTarget> running;
    std::vector<MonitorTarget> wanted;
    std::vector<std::string> removed;
    std::vector<std::string> added;
    std::vector<std::string> unchanged;
    std::vector<std::string> relabelled;
};

TEST(TargetDiffTest, AddedRemovedUnchangedRelabelled) {
    const Labels north = {{"site", "north"}};
    const Labels south = {{"site", "south"}};
    MonitorTarget moved = Target("10.0.0.2");
    moved.request.index = 7;  // its place in the file is not part of its stream
    MonitorTarget otherPort = Target("10.0.0.1");
    otherPort.request.options.rtspPort = 8554;
    MonitorTarget otherTrack = Target("10.0.0.1");
    otherTrack.request.options.stream.mediaName = "audio";
    MonitorTarget otherAddress = UrlTarget("http://cam.example/mjpg");
    otherAddress.request.address = inet_addr("10.0.0.9");
    const DiffCase cases[] = {
        {"from nothing",
         {},
         {Target("10.0.0.1"), UrlTarget("rtsp://10.0.0.9/x")},
         {},
         {"10.0.0.1", "rtsp://10.0.0.9/x"},
         {},
         {}},
        {"to nothing", {Target("10.0.0.1"), Target("10.0.0.2")}, {}, {"10.0.0.1", "10.0.0.2"}, {}, {}, {}},
        {"same list, another order",
         {Target("10.0.0.1"), Target("10.0.0.2")},
         {moved, Target("10.0.0.1")},
         {},
         {},
         {"10.0.0.2", "10.0.0.1"},
         {}},
        {"one in, one out, one kept",
         {Target("10.0.0.1"), Target("10.0.0.2")},
         {Target("10.0.0.2"), Target("10.0.0.3")},
         {"10.0.0.1"},
         {"10.0.0.3"},
         {"10.0.0.2"},
         {}},
        {"labels alone changed",
         {Target("10.0.0.1", north), Target("10.0.0.2", north), Target("10.0.0.3")},
         {Target("10.0.0.1", south), Target("10.0.0.2", north), Target("10.0.0.3", north)},
         {},
         {},
         {"10.0.0.2"},
         {"10.0.0.1", "10.0.0.3"}},
        {"options changed: out and in again, labels or not",
         {Target("10.0.0.1", north), Target("10.0.0.2")},
         {Target("10.0.0.1", south, "640x480"), Target("10.0.0.2")},
         {"10.0.0.1"},
         {"10.0.0.1"},
         {"10.0.0.2"},
         {}},
        {"port changed", {Target("10.0.0.1")}, {otherPort}, {"10.0.0.1"}, {"10.0.0.1"}, {}, {}},
        {"track changed", {Target("10.0.0.1")}, {otherTrack}, {"10.0.0.1"}, {"10.0.0.1"}, {}, {}},
        {"address changed under one key",
         {UrlTarget("http://cam.example/mjpg")},
         {otherAddress},
         {"http://cam.example/mjpg"},
         {"http://cam.example/mjpg"},
         {},
         {}},
    };
    for (const DiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TargetDiff diff = DiffTargets(c.running, c.wanted);
        EXPECT_EQ(Keys(c.running, diff.removed), c.removed);
        EXPECT_EQ(Keys(c.wanted, diff.added), c.added);
        EXPECT_EQ(Keys(c.wanted, diff.unchanged), c.unchanged);
        EXPECT_EQ(Keys(c.wanted, diff.relabelled), c.relabelled);
        // Every new target is started or kept, every running one kept or stopped, once.
        EXPECT_EQ(diff.added.size() + diff.unchanged.size() + diff.relabelled.size(), c.wanted.size());
        EXPECT_EQ(diff.removed.size() + diff.unchanged.size() + diff.relabelled.size(), c.running.size());
    }
}

// The comparison reaches every option: one changed field makes another job.
TEST(JobOptionsTest, EveryFieldCounts) {
    const std::vector<void (*)(JobOptions&)> changes = {
        [](JobOptions& o) { o.frameLimit = 5; },
        [](JobOptions& o) { o.resolution = "1x1"; },
        [](JobOptions& o) { o.framerate = "5"; },
        [](JobOptions& o) { o.compression = 5; },
        [](JobOptions& o) { o.encoding = 3; },
        [](JobOptions& o) { o.targetBitrate = 5; },
        [](JobOptions& o) { o.maxBitrate = 5; },
        [](JobOptions& o) { o.bitratePriority = 1; },
        [](JobOptions& o) { o.gopLength = 5; },
        [](JobOptions& o) { o.stream.transport = 1; },
        [](JobOptions& o) { o.stream.mediaName = "audio"; },
        [](JobOptions& o) { o.stream.multicastAddress = 1; },
        [](JobOptions& o) { o.stream.multicastPort = 1; },
        [](JobOptions& o) { o.path = "out"; },
        [](JobOptions& o) { o.fileName = "x.txt"; },
        [](JobOptions& o) { o.user = "bob"; },
        [](JobOptions& o) { o.password = "pw"; },
        [](JobOptions& o) { o.rtspPort = 8554; },
        [](JobOptions& o) { o.analysers.push_back(nullptr); },
        [](JobOptions& o) { o.frameMonitor = true; },
        [](JobOptions& o) { o.tag = true; },
        [](JobOptions& o) { o.url = "rtsp://10.0.0.1/x"; },
        [](JobOptions& o) { o.reorderWindowMs = 0; },
    };
    const JobOptions plain;
    EXPECT_TRUE(plain == JobOptions());
    for (size_t i = 0; i < changes.size(); ++i) {
        JobOptions changed;
        changes[i](changed);
        EXPECT_FALSE(plain == changed) << "change " << i;
    }
}

}  // namespace
