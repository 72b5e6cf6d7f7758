#include <gtest/gtest.h>

#include "camera/CameraDriver.h"
#include "camera/CameraDriverManager.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/ThreadProxy.h"

namespace {

TEST(CameraDriverManager, FindsTheFirstDriverOfAnAddress) {
    NetworkThread thread;
    CameraDriverManager manager(&thread);
    CameraDriver* first = manager.AddDriver(std::make_unique<CameraDriver>("10.0.0.1", "root", "one", &thread));
    EXPECT_EQ(manager.FindDriver("10.0.0.1"), first);
    EXPECT_EQ(manager.FindDriver("10.0.0.10"), nullptr);
    EXPECT_EQ(first->rtspPort, 554);
    EXPECT_EQ(first->HandleMessage(nullptr, 40), 0);
}

}  // namespace

#include "media/ControlCode.h"
#include "media/InputFilter.h"
#include "media/MediaQueue.h"
#include "support/FakeSession.h"

namespace {

// A release ends the session, which was never attached; its filter shuts down and leaves the
// register, and lives on with the driver for the jobs that still point at it.
TEST(CameraDriver, ReleasedSharedInputLeavesTheRegisterAndLivesOn) {
    NetworkThread thread;
    bool sessionGone = false;
    auto* session = new FakeSession(&thread);
    session->destroyed = &sessionGone;
    CameraDriver driver("10.0.0.1", "u", "p", &thread);
    auto filter = std::make_unique<InputFilter>(session);
    InputFilter* filterPointer = filter.get();
    std::unique_ptr<MediaQueue> notifications = filter->CreateOutputQueue(0);
    MediaQueue* queue = notifications.get();
    notifications->downstreamListeners.push_back(driver.InputEventHandler());
    driver.AddSharedInput(std::move(filter), "rtsp://10.0.0.1/a", std::move(notifications));
    ASSERT_NE(driver.FindSharedInput("rtsp://10.0.0.1/a"), nullptr);
    EXPECT_EQ(driver.FindSharedInput("rtsp://10.0.0.1/a?"), nullptr);
    driver.OnSharedInputEvent(queue, static_cast<int>(ControlCode::Stopped));
    EXPECT_EQ(driver.SharedInputCount(), 1u);

    ASSERT_TRUE(filterPointer->Release());
    // As the loop's iterations would: the messages, then what was left for the next one.
    for (int round = 0; round < 100 && thread.Proxy()->HasPending(); ++round) {
        thread.Proxy()->Receive(nullptr);
        thread.DeleteDoomed();
    }
    EXPECT_TRUE(sessionGone);
    EXPECT_TRUE(filterPointer->IsShutDown());
    EXPECT_EQ(filterPointer->GetSession(), nullptr);
    EXPECT_EQ(driver.SharedInputCount(), 0u);
    EXPECT_EQ(driver.FindSharedInput("rtsp://10.0.0.1/a"), nullptr);
    // The queue no longer hears from the filter.
    EXPECT_TRUE(filterPointer->OutputQueues().empty());
    // Kept for its jobs: only a retired input goes, and only once no job points at it.
    const auto usedBy = [](const InputFilter* used) { return [used](const InputFilter* f) { return f == used; }; };
    EXPECT_EQ(driver.DropRetiredInputs(usedBy(nullptr)), 0u);
    driver.RetireSharedInput(filterPointer);
    EXPECT_EQ(driver.DropRetiredInputs(usedBy(filterPointer)), 0u);
    EXPECT_EQ(driver.DropRetiredInputs(usedBy(nullptr)), 1u);
}

// A retired input that is still running is not dropped, whoever uses it.
TEST(CameraDriver, RetiredInputStaysUntilItHasShutDown) {
    NetworkThread thread;
    CameraDriver driver("10.0.0.1", "u", "p", &thread);
    auto filter = std::make_unique<InputFilter>(new FakeSession(&thread));
    InputFilter* filterPointer = filter.get();
    std::unique_ptr<MediaQueue> notifications = filter->CreateOutputQueue(0);
    notifications->downstreamListeners.push_back(driver.InputEventHandler());
    driver.AddSharedInput(std::move(filter), "rtsp://10.0.0.1/a", std::move(notifications));
    driver.RetireSharedInput(filterPointer);
    EXPECT_EQ(driver.DropRetiredInputs([](const InputFilter*) { return false; }), 0u);
    EXPECT_EQ(driver.FindSharedInput("rtsp://10.0.0.1/a"), nullptr) << "retired: not shared again";
}

}  // namespace
