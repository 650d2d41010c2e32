// The process-wide camera holder's call sequences, counted by the recording stand-in of the
// camera library that this test links instead of the library.
#include "capture/hd_virtual_camera.h"
#include "tests/capture/recording_camera.h"
#include "tests/kernel/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::vector<std::string> functions() {
    std::vector<std::string> out;
    for (const auto& c : recording::calls()) out.push_back(c.function);
    return out;
}

class Holder : public ::testing::Test {
protected:
    void SetUp() override {
        HdVirtualCamera::instance().close();
        recording::createNull(false);
        recording::onSend(nullptr);
        recording::reset();
    }
    void TearDown() override {
        HdVirtualCamera::instance().close();
        EXPECT_TRUE(recording::handlesValid());
    }
    HdVirtualCamera& holder = HdVirtualCamera::instance();
};

TEST_F(Holder, CreationDeletesTheCameraStillHeldFirst) {
    holder.recreate(640, 480, 30.0f, 1);
    holder.recreate(320, 240, 15.0f, 0);
    const auto calls = recording::calls();
    ASSERT_EQ(functions(), (std::vector<std::string>{"create", "delete", "create"}));
    EXPECT_EQ(calls[0].width, 640);
    EXPECT_EQ(calls[0].height, 480);
    EXPECT_EQ(calls[0].fps, 30.0f);
    EXPECT_EQ(calls[0].type, 1);
    EXPECT_EQ(calls[1].handle, calls[0].handle);
    EXPECT_NE(calls[2].handle, calls[0].handle);
}

TEST_F(Holder, SendsOnlyWhileACameraIsHeld) {
    const uint8_t frame[16] = {1, 2, 3};
    EXPECT_EQ(holder.send_frame(frame), -1);
    holder.recreate(64, 48, 30.0f, 0);
    EXPECT_EQ(holder.send_frame(frame), 0);
    holder.close();
    holder.close();  // a second close has nothing to delete
    EXPECT_EQ(holder.send_frame(frame), -1);
    EXPECT_EQ(functions(), (std::vector<std::string>{"create", "send", "delete"}));
    EXPECT_EQ(recording::calls()[1].frameStart[1], 2);
}

// A creation that gives null: no frame reaches the library and no null handle is ever passed.
TEST_F(Holder, NullCreationSendsNothingAndDeletesNothing) {
    recording::createNull(true);
    holder.recreate(64, 48, 30.0f, 0);
    const uint8_t frame[16] = {};
    EXPECT_EQ(holder.send_frame(frame), -1);
    holder.recreate(64, 48, 30.0f, 0);
    holder.close();
    EXPECT_EQ(functions(), (std::vector<std::string>{"create", "create"}));
}

// A close while a send is inside the library waits until the send has returned.
TEST_F(Holder, CloseWaitsForASendInProgress) {
    holder.recreate(64, 48, 30.0f, 0);
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    recording::onSend([&] {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    const uint8_t frame[16] = {};
    std::thread sender([&] { holder.send_frame(frame); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return inside; });
    }
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        holder.close();
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    sender.join();
    closer.join();
    recording::onSend(nullptr);
    EXPECT_EQ(functions(), (std::vector<std::string>{"create", "send", "delete"}));
    EXPECT_EQ(holder.send_frame(frame), -1);
}

// At process exit the camera still held is deleted once; after a close nothing is called.
TEST(HolderAtExit, DeletesOnlyTheCameraStillHeld) {
    struct Case {
        const char* mode;
        std::vector<std::string> lines;
    };
    // "exit" is printed just before main returns: a delete after it ran at exit.
    for (const Case& c : {Case{"held", {"create", "exit", "delete"}}, Case{"closed", {"create", "delete", "exit"}},
                          Case{"never", {"exit"}}, Case{"null", {"create", "exit"}}}) {
        ChildProcess child({CAPTURE_EXIT_HELPER, c.mode});
        std::vector<std::string> lines;
        for (std::string line; !(line = child.readLine(10)).empty();) lines.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(child.wait(), 0) << c.mode;
        EXPECT_EQ(lines, c.lines) << c.mode;
    }
}

}  // namespace
