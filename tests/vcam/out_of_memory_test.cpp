// Running out of memory while a camera is made: every allocation of scCreateCameraFlv in turn is
// made to fail; each failure must give a null handle and leave no name, thread or camera behind.
#include "tests/vcam/channel_support.h"
#include "vcam/sender.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

using platform::kernel::ObjectKind;

std::atomic<long> allocationsUntilFailure{-1};  // -1: never fail

bool failThisAllocation() {
    long n = allocationsUntilFailure.load();
    while (n >= 0 && !allocationsUntilFailure.compare_exchange_weak(n, n - 1)) {
    }
    return n == 0;
}

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace

// The replacements pair malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    if (failThisAllocation()) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (failThisAllocation()) return nullptr;
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

TEST(SenderFunctions, OutOfMemoryWhileCreatingGivesNullAndLeavesNothing) {
    ASSERT_FALSE(channelNameExists()) << "another camera holds the channel";
    const int threadsBefore = threadCount();
    long failures = 0;
    void* camera = nullptr;
    for (long n = 0; n < 1000 && !camera; ++n) {
        allocationsUntilFailure = n;
        camera = scCreateCameraFlv(640, 480, 30, 0);
        allocationsUntilFailure = -1;
        if (camera) break;
        ++failures;
        EXPECT_FALSE(channelNameExists()) << "allocation " << n;
        EXPECT_FALSE(platform::kernel::namedObjectHeld(ObjectKind::Mutex, vcam::kFlvChannel.mutex))
            << "allocation " << n;
        EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }, 1.0)) << "allocation " << n;
    }
    ASSERT_NE(camera, nullptr);
    EXPECT_GE(failures, 5);  // the channel, its handles and both watchdogs each allocate
    scDeleteCameraFlv(camera);
    {
        void* again = scCreateCameraFlv(640, 480, 30, 0);  // nothing of the failures stands in the way
        EXPECT_NE(again, nullptr);
        scDeleteCameraFlv(again);
    }
}

}  // namespace
