#include "app/OutputNames.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct NameCase {
    const char* fileName;
    const char* expected;
};

TEST(OutputNamesTest, AddressGoesBeforeTheExtension) {
    const NameCase cases[] = {
        {"cam.txt", "cam-127.0.0.2.txt"},
        {"cam", "cam-127.0.0.2"},
        {"cam.log.txt", "cam.log-127.0.0.2.txt"},
        {".cam", ".cam-127.0.0.2"},            // a leading dot hides, it is no extension
        {"out.d/cam", "out.d/cam-127.0.0.2"},  // nor is a dot in a directory
        {"out.d/cam.txt", "out.d/cam-127.0.0.2.txt"},
        {"/tmp/x/.cam.txt", "/tmp/x/.cam-127.0.0.2.txt"},
        {"cam.", "cam-127.0.0.2."},
    };
    for (const NameCase& c : cases) EXPECT_EQ(NameWithAddress(c.fileName, "127.0.0.2"), c.expected) << c.fileName;
}

TEST(OutputNamesTest, PathJoinsTheDirectoryOnce) {
    EXPECT_EQ(OutputPath("", "cam.txt"), "cam.txt");
    EXPECT_EQ(OutputPath("out", "cam.txt"), "out/cam.txt");
    EXPECT_EQ(OutputPath("out/", "cam.txt"), "out/cam.txt");
}

TEST(OutputNamesTest, LineTagNamesJobAndAddress) {
    EXPECT_EQ(LineTag(0, "127.0.0.1"), "[0 127.0.0.1] ");
    EXPECT_EQ(LineTag(12, "10.1.2.3"), "[12 10.1.2.3] ");
}

JobRequest Request(const char* address, const char* fileName, size_t index) {
    JobRequest request;
    request.address = inet_addr(address);
    request.options.fileName = fileName;
    request.index = index;
    return request;
}

std::vector<std::string> Files(const std::vector<JobRequest>& requests) {
    std::vector<std::string> files;
    for (const JobRequest& request : requests) files.push_back(request.options.fileName);
    return files;
}

// A derived name that another job chose itself is not taken from it.
TEST(OutputNamesTest, DerivedNameNeverTakesANameGivenToAnotherJob) {
    std::vector<JobRequest> requests = {Request("127.0.0.1", "cam.txt", 0), Request("127.0.0.2", "cam.txt", 1),
                                        Request("127.0.0.3", "cam-127.0.0.1.txt", 2)};
    const auto shared = SeparateSharedOutputs(requests, [](const std::string&) { return false; });
    EXPECT_EQ(Files(requests),
              (std::vector<std::string>{"cam-127.0.0.1-0.txt", "cam-127.0.0.2.txt", "cam-127.0.0.1.txt"}));
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].path, "cam.txt");
    EXPECT_EQ(shared[0].jobs, (std::vector<size_t>{0, 1}));
}

TEST(OutputNamesTest, AllowedSharingKeepsTheName) {
    std::vector<JobRequest> requests = {Request("127.0.0.1", "pipe", 0), Request("127.0.0.2", "pipe", 1)};
    EXPECT_TRUE(SeparateSharedOutputs(requests, [](const std::string& path) { return path == "pipe"; }).empty());
    EXPECT_EQ(Files(requests), (std::vector<std::string>{"pipe", "pipe"}));
}

TEST(OutputNamesTest, LongListIsCutInTheMessage) {
    SharedOutput shared{"cam.txt", {}, {}};
    for (size_t i = 1; i <= kListedFiles + 2; ++i) shared.files.push_back("cam-127.0.0." + std::to_string(i) + ".txt");
    const std::string line = DescribeSharedOutput(shared);
    EXPECT_EQ(line.find("cam-127.0.0.9.txt"), std::string::npos) << line;
    EXPECT_NE(line.find("cam-127.0.0.8.txt ... (10 files)"), std::string::npos) << line;
}

}  // namespace
