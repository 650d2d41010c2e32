// The exported sender functions, with receivers and rival senders in other processes.
#include "tests/vcam/channel_support.h"
#include "vcam/sender.h"
#include "vcam/timing.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using platform::kernel::ObjectKind;

// Deletes the camera at the end of a test, whatever happened.
struct Camera {
    void* handle;
    explicit Camera(void* h) : handle(h) {}
    ~Camera() { scDeleteCameraFlv(handle); }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
};

TEST(SenderFunctions, OneCameraPerUserAndBadArgumentsGiveNull) {
    for (auto [w, h, fps, format] : {std::tuple{642, 480, 30.f, 0}, std::tuple{640, 0, 30.f, 0},
                                     std::tuple{640, 480, -1.f, 0}, std::tuple{640, 480, 30.f, 2}})
        EXPECT_EQ(scCreateCameraFlv(w, h, fps, format), nullptr);
    EXPECT_FALSE(channelNameExists());

    Camera camera(scCreateCameraFlv(640, 480, 30, 0));
    ASSERT_NE(camera.handle, nullptr);
    EXPECT_EQ(scCreateCameraFlv(640, 480, 30, 0), nullptr);
    EXPECT_EQ(runVcamHelper({"try-create"}), "failed");
}

TEST(SenderFunctions, NullForeignAndDeletedHandlesAreIgnored) {
    int foreign = 0;
    scDeleteCameraFlv(nullptr);
    scDeleteCameraFlv(&foreign);
    scSendFrameFlv(nullptr, &foreign);
    EXPECT_FALSE(scIsConnectedFlv(nullptr));
    EXPECT_FALSE(scIsConnectedFlv(&foreign));
    EXPECT_FALSE(scWaitForConnectionFlv(&foreign, 0));  // at once, not waiting for ever

    void* camera = scCreateCameraFlv(64, 64, 0, 0);
    ASSERT_NE(camera, nullptr);
    vcam::FrameBuffer receiver = vcam::FrameBuffer::open();
    scSendFrameFlv(camera, nullptr);
    scDeleteCameraFlv(&foreign);
    EXPECT_EQ(receiver.header()->frameCounter, 0u);
    EXPECT_TRUE(receiver.isActive());
    scDeleteCameraFlv(camera);
    EXPECT_FALSE(receiver.isActive());
    std::vector<uint8_t> frame(64 * 64 * 3);
    scSendFrameFlv(camera, frame.data());
    scDeleteCameraFlv(camera);
    EXPECT_EQ(receiver.header()->frameCounter, 0u);
    EXPECT_FALSE(scIsConnectedFlv(camera));
}

TEST(SenderFunctions, CreateFailsWhileAReceiverHoldsTheDeletedChannel) {
    void* camera = scCreateCameraFlv(64, 64, 30, 0);
    ASSERT_NE(camera, nullptr);
    auto holder = vcamHelper({"hold-open", "1.0"});
    ASSERT_EQ(holder->readLine(), "opened");
    scDeleteCameraFlv(camera);
    EXPECT_EQ(scCreateCameraFlv(64, 64, 30, 0), nullptr);
    EXPECT_EQ(runVcamHelper({"try-create"}), "failed");
    ASSERT_EQ(holder->readLine(), "closed");
    EXPECT_EQ(holder->wait(), 0);
    Camera again(scCreateCameraFlv(64, 64, 30, 0));
    EXPECT_NE(again.handle, nullptr);
}

TEST(SenderFunctions, AStreamingReceiverLetsGoWithinMillisecondsOfTheDelete) {
    void* camera = scCreateCameraFlv(320, 240, 60, 1);
    ASSERT_NE(camera, nullptr);
    auto watcher = vcamHelper({"watch"});
    ASSERT_EQ(watcher->readLine(), "opened");
    std::vector<uint8_t> frame(320 * 240 * 3 / 2);
    for (uint64_t n = 1; n <= 5; ++n) {
        fillFrame(frame, n);
        scSendFrameFlv(camera, frame.data());
    }
    scDeleteCameraFlv(camera);
    Clock clock;
    ASSERT_EQ(watcher->readLine(), "gone");
    EXPECT_LT(clock.seconds(), 0.25);
    EXPECT_EQ(watcher->wait(), 0);
    // As soon as no receiver holds the old channel, a new camera can be made.
    Camera again(scCreateCameraFlv(320, 240, 60, 1));
    EXPECT_NE(again.handle, nullptr);
}

TEST(SenderFunctions, ACrashedSenderLeavesNoNameThatBlocksTheNext) {
    auto crashed = vcamHelper({"send", "64", "64", "30", "0", "0"});
    ASSERT_EQ(crashed->readLine(), "created");
    EXPECT_EQ(scCreateCameraFlv(64, 64, 30, 0), nullptr);
    crashed->kill();
    crashed->wait();
    Camera next(scCreateCameraFlv(64, 64, 30, 0));
    EXPECT_NE(next.handle, nullptr);
}

TEST(SenderFunctions, IsConnectedBeforeDuringAndAfterAReceiver) {
    Camera camera(scCreateCameraFlv(64, 64, 30, 0));
    ASSERT_NE(camera.handle, nullptr);
    EXPECT_FALSE(scIsConnectedFlv(camera.handle));
    Clock clock;
    EXPECT_FALSE(scWaitForConnectionFlv(camera.handle, 0.2f));
    EXPECT_GE(clock.seconds(), 0.19);
    EXPECT_LT(clock.seconds(), 1.0);

    std::unique_ptr<ChildProcess> receiver;
    std::thread late([&] {
        sleepSeconds(0.3f);
        receiver = vcamHelper({"hold-open", "0.8"});
    });
    EXPECT_TRUE(scWaitForConnectionFlv(camera.handle, 0));  // waits without limit
    late.join();
    ASSERT_EQ(receiver->readLine(), "opened");
    EXPECT_TRUE(scIsConnectedFlv(camera.handle));
    sleepSeconds(0.6f);  // past the monitor's time-out: the receiver's beats keep it connected
    EXPECT_TRUE(scIsConnectedFlv(camera.handle));
    ASSERT_EQ(receiver->readLine(), "closed");
    clock.restart();
    EXPECT_TRUE(scIsConnectedFlv(camera.handle));  // the silence is not yet 0.5 s long
    EXPECT_TRUE(eventually([&] { return !scIsConnectedFlv(camera.handle); }, 3.0));
    EXPECT_GT(clock.seconds(), 0.3);
}

TEST(SenderFunctions, PacingKeepsTheCadenceAndRestartsAfterALongPause) {
    // 25 fps: one frame per 40 ms.
    Camera camera(scCreateCameraFlv(64, 64, 25, 0));
    ASSERT_NE(camera.handle, nullptr);
    std::vector<uint8_t> frame(64 * 64 * 3);
    auto timedSend = [&] {
        Clock c;
        scSendFrameFlv(camera.handle, frame.data());
        return c.seconds();
    };
    EXPECT_LT(timedSend(), 0.015);  // the first frame goes out at once
    Clock loop;
    for (int i = 0; i < 10; ++i) timedSend();
    EXPECT_GT(loop.seconds(), 0.37);  // a tight loop gets one frame per period
    EXPECT_LT(loop.seconds(), 0.60);

    sleepSeconds(0.05f);               // 1.25 periods after the mark
    EXPECT_LT(timedSend(), 0.012);     // goes out at once, the mark advances by one period
    double next = timedSend();         // so the next one waits the remaining 30 ms
    EXPECT_GT(next, 0.020);
    EXPECT_LT(next, 0.038);

    sleepSeconds(0.1f);                // 2.5 periods: the cadence is lost
    EXPECT_LT(timedSend(), 0.012);     // at once, and the mark restarts now
    next = timedSend();
    EXPECT_GT(next, 0.032);
    EXPECT_LT(next, 0.050);
}

TEST(SenderFunctions, FramerateZeroIsNotPaced) {
    Camera camera(scCreateCameraFlv(64, 64, 0, 0));
    ASSERT_NE(camera.handle, nullptr);
    vcam::FrameBuffer receiver = vcam::FrameBuffer::open();
    std::vector<uint8_t> frame(64 * 64 * 3);
    Clock clock;
    for (int i = 0; i < 20; ++i) scSendFrameFlv(camera.handle, frame.data());
    EXPECT_LT(clock.seconds(), 0.1);
    EXPECT_EQ(receiver.header()->frameCounter, 20u);
    EXPECT_EQ(receiver.framerate(), 0.0f);
}

// Runs `body` in a child process of user 65534; its result, or -1 when the child failed.
int asOtherUser(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Another user's files under the camera's object names in /dev/shm (an empty file, a link, a file
// open to all) neither block the camera nor let them see it: its objects live where that user can
// neither list nor create anything.
TEST(SenderFunctions, AnotherUserCanNeitherBlockNorSeeTheCamera) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    namespace fs = std::filesystem;
    const fs::path mapping = platform::kernel::namedObjectFile(ObjectKind::Mapping, vcam::kFlvChannel.mapping);
    const fs::path mutex = platform::kernel::namedObjectFile(ObjectKind::Mutex, vcam::kFlvChannel.mutex);
    const std::vector<fs::path> exposed = {fs::path("/dev/shm") / mapping.filename(),
                                           fs::path("/dev/shm") / mutex.filename()};
    enum Squat { EmptyFile, Link, OpenFile };
    for (Squat squat : {EmptyFile, Link, OpenFile}) {
        SCOPED_TRACE(squat);
        ASSERT_EQ(asOtherUser([&] {
                      for (const fs::path& path : exposed) {
                          if (squat == Link) {
                              if (symlink("/tmp", path.c_str()) != 0) return 1;
                              continue;
                          }
                          const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                          if (fd < 0) return 1;
                          if (squat == OpenFile) fchmod(fd, 0666);
                          close(fd);
                      }
                      return 0;
                  }),
                  0);
        Camera camera(scCreateCameraFlv(64, 64, 30, 0));
        EXPECT_NE(camera.handle, nullptr);
        EXPECT_EQ(runVcamHelper({"open-channel"}), "opened");
        EXPECT_EQ(asOtherUser([&] {
                      DIR* listing = opendir(mapping.parent_path().c_str());
                      if (listing) {
                          closedir(listing);
                          return 1;
                      }
                      const int fd = open((mapping.string() + "-x").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
                      if (fd >= 0) return 2;
                      return errno == EACCES ? 0 : 3;
                  }),
                  0);
        for (const fs::path& path : exposed) fs::remove(path);
    }
}

}  // namespace
