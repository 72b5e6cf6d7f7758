#include "app/TargetsWatcher.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "support/TemporaryDirectory.h"

namespace {

/// Whether the watcher's descriptor becomes readable within a second. The kernel queues the
/// event inside the call that caused it, so this never waits in a passing test.
bool Readable(const TargetsWatcher& watcher) {
    pollfd entry{watcher.Fd(), POLLIN, 0};
    return poll(&entry, 1, 1000) == 1 && (entry.revents & POLLIN) != 0;
}

struct WatchCase {
    const char* name;
    std::function<bool(const TemporaryDirectory&)> act;
    bool changed;
};

TEST(TargetsWatcherTest, EventsOnTheFileNameAndNoOthers) {
    const WatchCase cases[] = {
        {"written in place", [](const TemporaryDirectory& d) { return d.Write("cams.json", "[]"); }, true},
        {"created anew",
         [](const TemporaryDirectory& d) {
             std::filesystem::remove(d.File("cams.json"));
             return d.Write("cams.json", "[]");
         },
         true},
        {"renamed over",
         [](const TemporaryDirectory& d) {
             return d.Write("cams.json.tmp", "[]") &&
                    std::rename(d.File("cams.json.tmp").c_str(), d.File("cams.json").c_str()) == 0;
         },
         true},
        {"deleted", [](const TemporaryDirectory& d) { return std::filesystem::remove(d.File("cams.json")); }, true},
        {"another file", [](const TemporaryDirectory& d) { return d.Write("cams.json.bak", "[]"); }, false},
        {"a name it begins", [](const TemporaryDirectory& d) { return d.Write("cams", "[]"); }, false},
    };
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        ASSERT_TRUE(directory.Write("cams.json", "[]"));
        auto opened = TargetsWatcher::Open(directory.File("cams.json"));
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TargetsWatcher>>(opened)) << std::get<std::string>(opened);
        TargetsWatcher& watcher = *std::get<std::unique_ptr<TargetsWatcher>>(opened);
        EXPECT_FALSE(watcher.Changed()) << "nothing happened yet";

        ASSERT_TRUE(c.act(directory));
        ASSERT_TRUE(Readable(watcher)) << "every case makes an event in the directory";
        EXPECT_EQ(watcher.Changed(), c.changed);
        // Drained: nothing left to read and nothing more to tell.
        pollfd entry{watcher.Fd(), POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 0), 0);
        EXPECT_FALSE(watcher.Changed());
    }
}

TEST(TargetsWatcherTest, TheDirectoryGoing) {
    TemporaryDirectory parent;
    const std::string directory = parent.File("conf");
    ASSERT_TRUE(std::filesystem::create_directory(directory));
    auto opened = TargetsWatcher::Open(directory + "/cams.json");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TargetsWatcher>>(opened)) << std::get<std::string>(opened);
    TargetsWatcher& watcher = *std::get<std::unique_ptr<TargetsWatcher>>(opened);
    ASSERT_TRUE(std::filesystem::remove(directory));
    ASSERT_TRUE(Readable(watcher));
    EXPECT_TRUE(watcher.Changed());
}

TEST(TargetsWatcherTest, RefusedPaths) {
    TemporaryDirectory directory;
    const std::pair<std::string, std::string> cases[] = {
        {directory.File("missing/cams.json"), directory.File("missing/cams.json") + ": cannot watch its directory " +
                                                  directory.File("missing") + ": No such file or directory"},
        {directory.Path() + "/", directory.Path() + "/: names a directory, not a file"},
        {directory.Path() + "/..", directory.Path() + "/..: names a directory, not a file"},
    };
    for (const auto& [path, message] : cases) {
        auto opened = TargetsWatcher::Open(path);
        ASSERT_TRUE(std::holds_alternative<std::string>(opened)) << path;
        EXPECT_EQ(std::get<std::string>(opened), message);
    }
}

}  // namespace
