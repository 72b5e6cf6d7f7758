/*
 * Checks that a failing output is reported once, under the name given to its stream. The fixture
 * catches the error stream in memory, and Told returns all of it so far.
 */
#include "common/OutputLines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The error stream's text, read back after the test's writes.
class OutputLinesTest : public testing::Test {
protected:
    void SetUp() override {
        errors = open_memstream(&text, &size);
        SetOutputErrorStream(errors);
    }
    void TearDown() override {
        // The shared error stream is taken back before it is closed, so that no later report goes
        // to a dead stream.
        SetOutputErrorStream(nullptr);
        std::fclose(errors);
        std::free(text);
    }
    std::string Told() {
        std::fflush(errors);
        return std::string(text, size);
    }
    FILE* errors = nullptr;
    char* text = nullptr;
    size_t size = 0;
};

TEST_F(OutputLinesTest, AFullDiskIsToldOnceNamingTheFile) {
    // Writes to this device fail with "no space left", here at the flush, so three lines mean
    // three failures but one message.
    FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    NameOutput(full, "camera1.txt");
    for (int line = 0; line < 3; ++line) {
        std::fprintf(full, "line %d\n", line);
        FlushLines(full);
    }
    EXPECT_EQ(Told(), "vidsonde: cannot write to camera1.txt: No space left on device\n");

    // Another stream that works tells nothing.
    FILE* fine = std::fopen("/dev/null", "wb");
    NameOutput(fine, "camera2.txt");
    std::fputs("line\n", fine);
    FlushLines(fine);
    EXPECT_EQ(Told(), "vidsonde: cannot write to camera1.txt: No space left on device\n");
    ForgetOutput(fine);
    std::fclose(fine);
    // Forgotten before closing, since a later fopen may return the same pointer.
    ForgetOutput(full);
    std::fclose(full);
}

}  // namespace
