// A render thread that cannot be created: open gives false instead of throwing. Thread creation is
// made to fail by interposing pthread_create for the threads of std::thread while armed; the audio
// server connection's own threads are left alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tests/audio/renderer_access.h"
#include "tests/audio/pulse_server.h"

using namespace audiotest;

namespace {
std::atomic<bool> fail_std_threads{false};
std::atomic<int> refused{0};

bool started_by_std_thread(void* (*start)(void*)) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(start), &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "libstdc++") != nullptr;
}
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    if (fail_std_threads && started_by_std_thread(start)) {
        ++refused;
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}

TEST(RenderThreadCreation, FailureGivesFalseAndReleasesTheDevice) {
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    WasapiRenderer r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fail_std_threads = true;
    bool opened = true;
    EXPECT_NO_THROW(opened = r.open(u""));
    fail_std_threads = false;
    EXPECT_EQ(refused.load(), 1);
    EXPECT_FALSE(opened);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[wasapi] render thread creation failed: 0x8007000E\n");
    EXPECT_FALSE(r.running());
    EXPECT_EQ(WasapiRendererTestAccess::device(r), nullptr);
    EXPECT_FALSE(WasapiRendererTestAccess::thread_joinable(r));

    // Nothing is left behind: the next open works.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(r.open(u""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[wasapi] opened: mix=48000Hz/2ch buffer=4800 frames\n");
    r.stop();
}
