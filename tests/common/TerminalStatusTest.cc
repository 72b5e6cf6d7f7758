#include "common/TerminalStatus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// The status line drawn into a pipe, read back byte for byte.
class TerminalStatusTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0); }
    void TearDown() override {
        UseTerminalStatus(nullptr);
        close(ends[0]);
        close(ends[1]);
    }
    std::string Drained() {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    int ends[2] = {-1, -1};
};

TEST_F(TerminalStatusTest, ShorterLineBlanksTheRestOfTheLongerOne) {
    TerminalStatus status(ends[1], -1);
    status.Draw("playing 10/10");
    status.Draw("playing 9/10");
    EXPECT_EQ(Drained(), "\rplaying 10/10\rplaying 9/10 ");
}

TEST_F(TerminalStatusTest, OtherTextFindsAClearLineAndTheLineStaysGoneAfterEnd) {
    TerminalStatus status(ends[1], 7);
    UseTerminalStatus(&status);
    status.Draw("abc");
    {
        // Text for the same screen, by either descriptor: the line is wiped first.
        const StatusPause pause(7);
        // A refresh from another thread while the text is written is skipped, not mixed into it.
        std::thread refresh([&status] { status.Draw("xyz"); });
        refresh.join();
    }
    { const StatusPause other(3); }  // another descriptor: the line stays
    status.Draw("de");
    status.End();
    status.Draw("late");
    { const StatusPause pause(ends[1]); }  // nothing shown: nothing to wipe
    EXPECT_EQ(Drained(), "\rabc\r   \r\rde\r  \r");
}

}  // namespace
