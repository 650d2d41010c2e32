// The frame channel when the system gets in the way: watchdog threads that cannot start, and a
// sender that writes while a receiver copies. Thread creation (for std::thread) and the waits for
// the channel mutex on the test's thread are interposed, so both happen exactly when the test says.
#include "platform/windows.h"
#include "tests/vcam/channel_support.h"
#include "vcam/frame_buffer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// The std::thread start after which that many more fail (-1: none fails).
std::atomic<int> threadsBeforeFailure{-1};

bool startedByStdThread(void* (*start)(void*)) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(start), &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

// Called on the test's thread after each wait it makes has returned, with the number of that wait.
thread_local std::function<void(int)> afterWait;
thread_local int waits = 0;

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    if (startedByStdThread(start)) {
        int left = threadsBeforeFailure.load();
        while (left >= 0 && !threadsBeforeFailure.compare_exchange_weak(left, left - 1)) {
        }
        if (left == 0) {
            threadsBeforeFailure = 0;  // the rest fail too, until the test disarms
            return EAGAIN;
        }
    }
    return real(thread, attr, start, arg);
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    using Real = DWORD (*)(HANDLE, DWORD);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "WaitForSingleObject"));
    const DWORD result = real(handle, milliseconds);
    if (afterWait) afterWait(++waits);
    return result;
}

namespace {

using vcam::FrameBuffer;

// A watchdog thread that cannot start fails the create or the open, and leaves no thread, no
// mark in the header and no hold on the channel behind.
TEST(WatchdogThreads, OneThatCannotStartFailsCreateAndOpenAndLeavesNothing) {
    ASSERT_FALSE(channelNameExists()) << "another camera holds the channel";
    std::thread([] {}).join();  // a sanitizer's own helper thread comes with the first one
    const int threadsBefore = threadCount();
    for (int started : {0, 1}) {
        SCOPED_TRACE(started == 0 ? "first watchdog" : "second watchdog");
        threadsBeforeFailure = started;
        FrameBuffer failed = FrameBuffer::create(64, 64, 30, 0);
        threadsBeforeFailure = -1;
        EXPECT_EQ(failed.header(), nullptr);
        EXPECT_FALSE(channelNameExists());
        EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }, 2.0));

        FrameBuffer sender = FrameBuffer::create(64, 64, 30, 0);
        ASSERT_NE(sender.header(), nullptr);
        const int withSender = threadCount();
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(sender.header());
        const uint8_t beat = raw[15];
        threadsBeforeFailure = started;
        FrameBuffer receiver = FrameBuffer::open();
        threadsBeforeFailure = -1;
        EXPECT_EQ(receiver.header(), nullptr);
        EXPECT_EQ(raw[13], 0) << "the failed open marked the channel as connected";
        EXPECT_EQ(raw[15], beat) << "the failed open beat";
        EXPECT_FALSE(sender.isConnected());
        EXPECT_TRUE(eventually([&] { return threadCount() == withSender; }, 2.0));
        sender.markInactive();
        sender = FrameBuffer();
        EXPECT_FALSE(channelNameExists()) << "the failed open still holds the channel";
    }
}

struct CopyCase {
    const char* what;
    int writes;     // frames the "sender" writes right after a copy
    int disturbed;  // copies after which it writes them
    int copies;     // copies made
    uint64_t moved; // how far the counter moved
    uint64_t frame; // frame number that the copy that stands holds
};

// The counter moving by more than one during a copy means the copied slot may have been
// overwritten: the copy is made again, at most three times in all, from the slot then newest.
TEST(CopyLatestFrame, CopiesAgainWhileTheCounterMovesByMoreThanOne) {
    ASSERT_FALSE(channelNameExists()) << "another camera holds the channel";
    const int w = 64, h = 64;
    const uint32_t frameSize = w * h * 3;
    FrameBuffer sender = FrameBuffer::create(w, h, 30, 0);
    ASSERT_NE(sender.header(), nullptr);
    FrameBuffer receiver = FrameBuffer::open();
    ASSERT_NE(receiver.header(), nullptr);
    vcam::FrameBufferHeader* header = sender.header();
    auto* slots = reinterpret_cast<uint8_t*>(header) + 40;
    auto frame = [&](uint64_t n) {
        std::vector<uint8_t> f(frameSize);
        fillFrame(f, n);
        return f;
    };
    // What the sender's writeFrame does, with the mutex held as the test's own wait left it.
    uint64_t next = 0;
    auto write = [&] {
        const uint32_t back = 1 - header->currentSlot;
        const std::vector<uint8_t> f = frame(next++);
        std::memcpy(slots + back * frameSize, f.data(), frameSize);
        header->currentSlot = back;
        header->frameCounter += 1;
    };

    const CopyCase cases[] = {
        {"no write", 0, 0, 1, 0, 11},
        {"one write, to the other slot", 1, 1, 1, 1, 11},
        {"two writes during the first copy", 2, 1, 2, 2, 13},
        {"two during each of the first two", 2, 2, 3, 4, 15},
        {"two during every copy", 2, 3, 3, 6, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memcpy(slots, frame(10).data(), frameSize);
        std::memcpy(slots + frameSize, frame(11).data(), frameSize);
        header->currentSlot = 1;
        next = 12;
        const uint64_t start = header->frameCounter;
        // The mutex is taken once before and once after each copy: the writes come at the second.
        waits = 0;
        int disturbed = 0;
        afterWait = [&](int wait) {
            if (wait % 2 == 0 && disturbed < c.disturbed) {
                ++disturbed;
                for (int i = 0; i < c.writes; ++i) write();
            }
        };
        std::vector<uint8_t> out(frameSize);
        uint64_t counter = 0;
        receiver.copyLatestFrame(out.data(), &counter, vcam::OutputFormatRGB24);
        afterWait = nullptr;
        EXPECT_EQ(waits, 2 * c.copies);
        EXPECT_EQ(counter, start + c.moved);
        EXPECT_EQ(out, frame(c.frame));
    }
}

}  // namespace
