// libvyxhdcam's three functions on the capture-fed camera's own channel, with the channel read back
// in another process (hdcam_helper reader) and rival creators in other processes.
#include "hdcam/hd_channel.h"
#include "hdcam/sender.h"
#include "platform/kernel/diagnostics.h"
#include "platform/windows.h"
#include "tests/filter/filter_test_support.h"
#include "vcam/frame_buffer.h"
#include "vcam/sender.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::kernel::ObjectKind;

using filtertest::channelFrameBytes;
using filtertest::Child;

std::string objectFile(ObjectKind kind, const char* name) { return platform::kernel::namedObjectFile(kind, name); }
bool nameExists(ObjectKind kind, const char* name) { return platform::kernel::namedObjectHeld(kind, name); }

struct Camera {
    void* handle;
    explicit Camera(void* h) : handle(h) {}
    ~Camera() { scDeleteCamera(handle); }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
};

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vyx-hdcam-test-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sizes and types outside the channel's rules give no camera and leave no name behind.
TEST(HdCamera, BadSizeOrTypeGivesNull) {
    struct Case {
        int width, height;
        float fps;
        int type;
    };
    for (const Case& c : {Case{0, 480, 30, 0}, Case{642, 480, 30, 0}, Case{640, 0, 30, 1}, Case{16388, 480, 30, 1},
                          Case{-640, 480, 30, 0}, Case{640, 482, 30, 1}, Case{640, 480, -1, 0}, Case{640, 480, 30, 2},
                          Case{640, 480, 30, -1}, Case{640, 480, 30, 0x100}}) {
        EXPECT_EQ(scCreateCamera(c.width, c.height, c.fps, c.type), nullptr)
            << c.width << "x" << c.height << " fps " << c.fps << " type " << c.type;
    }
    EXPECT_FALSE(nameExists(ObjectKind::Mapping, hdcam::kHdChannel.mapping));
    for (int type : {0, 1}) {
        Camera camera(scCreateCamera(16384, 4, 30, type));
        EXPECT_NE(camera.handle, nullptr) << "type " << type;
    }
}

// What a refused creation printed on standard error.
template <class F>
std::string stderrOf(F call) {
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
}

// A refused creation says why in one line on standard error, since its caller (the capture engine)
// takes a null camera for no failure; a creation that succeeds says nothing.
TEST(HdCamera, ARefusedCreationSaysWhyOnce) {
    struct Case {
        int width, height;
        float fps;
        int type;
        const char* reason;
    };
    const Case cases[] = {
        {1366, 768, 30, 1, "width and height must be multiples of 4"},
        {640, 482, 30, 0, "width and height must be multiples of 4"},
        {16388, 480, 30, 1, "width and height must be from 4 to 16384"},
        {2147483644, 480, 30, 1, "width and height must be from 4 to 16384"},
        {0, 480, 30, 0, "width and height must be from 4 to 16384"},
        {640, -480, 30, 0, "width and height must be from 4 to 16384"},
        {640, 480, -1, 0, "the frame rate must be 0 or more"},
        {640, 480, 30, 2, "the type must be 0 (BGR24) or 1 (NV12)"},
    };
    for (const Case& c : cases) {
        void* camera = nullptr;
        const std::string text = stderrOf([&] { camera = scCreateCamera(c.width, c.height, c.fps, c.type); });
        EXPECT_EQ(camera, nullptr);
        std::ostringstream expected;
        expected << "[hdcam] camera " << c.width << "x" << c.height << " at " << c.fps << " fps, type " << c.type
                 << ", refused: " << c.reason << "\n";
        EXPECT_EQ(text, expected.str());
    }

    void* camera = nullptr;
    EXPECT_EQ(stderrOf([&] { camera = scCreateCamera(640, 480, 30, 1); }), "");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(stderrOf([] { EXPECT_EQ(scCreateCamera(320, 240, 30, 0), nullptr); }),
              "[hdcam] camera 320x240 at 30 fps, type 0, refused: the camera is already in use in this process\n");
    TempDir dir;
    {
        Child holder({HDCAM_HELPER, "reader", dir.path()});
        ASSERT_EQ(holder.readLine(), "open 640 480 30 1");
        scDeleteCamera(camera);
        // Said once, after the whole wait for the holder to let go.
        EXPECT_EQ(stderrOf([] { EXPECT_EQ(scCreateCamera(640, 480, 30, 1), nullptr); }),
                  "[hdcam] camera 640x480 at 30 fps, type 1, refused: the camera is already in use: a consumer "
                  "still holds the one deleted before\n");
        holder.send("exit");
        EXPECT_EQ(holder.wait(10), 0);
    }
    Child rival({HDCAM_HELPER, "create", "640", "480", "30", "1"});
    ASSERT_EQ(rival.readLine(), "created");
    EXPECT_EQ(stderrOf([] { EXPECT_EQ(scCreateCamera(640, 480, 30, 1), nullptr); }),
              "[hdcam] camera 640x480 at 30 fps, type 1, refused: the camera is already in use by another process\n");
    rival.send("exit");
    EXPECT_EQ(rival.wait(10), 0);
}

// A creation refused for another process's live camera asks who holds the channel without becoming
// its receiver: that camera shows no receiver, and no receiver's beat, afterwards.
TEST(HdCamera, ARefusedCreationLeavesAnotherProcesssCameraUnconnected) {
    Child rival({HDCAM_HELPER, "create", "640", "480", "30", "1"});
    ASSERT_EQ(rival.readLine(), "created");
    EXPECT_EQ(stderrOf([] { EXPECT_EQ(scCreateCamera(640, 480, 30, 1), nullptr); }),
              "[hdcam] camera 640x480 at 30 fps, type 1, refused: the camera is already in use by another process\n");
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, hdcam::kHdChannel.mapping);
    ASSERT_NE(mapping, nullptr);
    const auto* header = static_cast<const vcam::FrameBufferHeader*>(
        MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(vcam::FrameBufferHeader)));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->active, 1);
    EXPECT_EQ(header->connection, 0);
    EXPECT_EQ(header->receiverBeat, 0);
    UnmapViewOfFile(header);
    CloseHandle(mapping);
    rival.send("exit");
    EXPECT_EQ(rival.wait(10), 0);
}

// One camera at a time, in this process and in the user's other processes; the stream-fed
// camera's channel is another one and stays usable beside it.
TEST(HdCamera, SecondCameraWhileOneExistsGivesNull) {
    {
        Camera camera(scCreateCamera(640, 480, 30, 0));
        ASSERT_NE(camera.handle, nullptr);
        EXPECT_EQ(scCreateCamera(640, 480, 30, 0), nullptr);
        EXPECT_EQ(scCreateCamera(320, 240, 60, 1), nullptr);
        Child rival({HDCAM_HELPER, "create", "640", "480", "30", "0"});
        EXPECT_EQ(rival.readLine(), "null");
        rival.send("exit");
        EXPECT_EQ(rival.wait(10), 0);

        // The channel's names are the user's own, readable and writable by the user alone.
        struct stat info{};
        ASSERT_EQ(stat(objectFile(ObjectKind::Mapping, hdcam::kHdChannel.mapping).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(objectFile(ObjectKind::Mutex, hdcam::kHdChannel.mutex).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // Deleted, the camera can be made again, also by another process.
    EXPECT_FALSE(nameExists(ObjectKind::Mapping, hdcam::kHdChannel.mapping));
    Child other({HDCAM_HELPER, "create", "640", "480", "30", "1"});
    EXPECT_EQ(other.readLine(), "created");
    EXPECT_EQ(scCreateCamera(640, 480, 30, 1), nullptr);
    other.send("exit");
    EXPECT_EQ(other.wait(10), 0);
    Camera again(scCreateCamera(640, 480, 30, 1));
    EXPECT_NE(again.handle, nullptr);
}

// Null, foreign and deleted handles and a null frame do nothing.
TEST(HdCamera, NullForeignAndDeletedHandlesAreIgnored) {
    int foreign = 0;
    scDeleteCamera(nullptr);
    scDeleteCamera(&foreign);
    scSendFrame(nullptr, &foreign);

    void* camera = scCreateCamera(64, 48, 30, 1);
    ASSERT_NE(camera, nullptr);
    vcam::FrameBuffer receiver = vcam::FrameBuffer::open(hdcam::kHdChannel);
    ASSERT_NE(receiver.header(), nullptr);
    std::vector<uint8_t> frame(channelFrameBytes(64, 48, 1), 7);
    scSendFrame(camera, nullptr);
    scSendFrame(&foreign, frame.data());
    scDeleteCamera(&foreign);
    EXPECT_EQ(receiver.header()->frameCounter, 0u);
    EXPECT_TRUE(receiver.isActive());
    scDeleteCamera(camera);
    EXPECT_FALSE(receiver.isActive());
    scSendFrame(camera, frame.data());
    scDeleteCamera(camera);
    EXPECT_EQ(receiver.header()->frameCounter, 0u);
}

struct PassThroughCase {
    int width, height;
    float fps;
    int type;
};

class HdCameraPassThrough : public ::testing::TestWithParam<PassThroughCase> {};

// A reader in another process gets every frame byte for byte as it was sent, in the channel's own
// layout, with the camera's size, rate and format in the header; the sender's buffer may be reused
// as soon as scSendFrame returns; after scDeleteCamera the reader sees the sender gone and the
// name goes with the reader.
TEST_P(HdCameraPassThrough, ReaderInAnotherProcessReceivesFramesUnchanged) {
    const PassThroughCase c = GetParam();
    TempDir dir;
    void* camera = scCreateCamera(c.width, c.height, c.fps, c.type);
    ASSERT_NE(camera, nullptr);
    Child reader({HDCAM_HELPER, "reader", dir.path()});
    std::ostringstream header;
    header << "open " << c.width << " " << c.height << " " << c.fps << " " << c.type;
    ASSERT_EQ(reader.readLine(), header.str());

    std::vector<uint8_t> buffer;
    for (uint32_t n = 1; n <= 4; ++n) {
        const std::vector<uint8_t> frame = filtertest::numberedFrame(c.width, c.height, c.type, n * 1000);
        buffer = frame;
        scSendFrame(camera, buffer.data());
        std::fill(buffer.begin(), buffer.end(), uint8_t(0xA5));  // the camera took its copy already
        ASSERT_EQ(reader.command("next"), "frame " + std::to_string(n));
        const std::vector<uint8_t> received = readFile(dir.path() + "/frame-" + std::to_string(n) + ".bin");
        ASSERT_EQ(received.size(), channelFrameBytes(c.width, c.height, c.type));
        EXPECT_TRUE(received == frame) << "frame " << n;
    }
    scDeleteCamera(camera);
    EXPECT_EQ(reader.command("gone"), "gone");
    EXPECT_TRUE(nameExists(ObjectKind::Mapping, hdcam::kHdChannel.mapping));  // the reader still holds it
    reader.send("exit");
    EXPECT_EQ(reader.wait(10), 0);
    EXPECT_FALSE(nameExists(ObjectKind::Mapping, hdcam::kHdChannel.mapping));
}

std::string passThroughName(const ::testing::TestParamInfo<PassThroughCase>& info) {
    return std::string(info.param.type == 1 ? "NV12" : "BGR24") + "_" + std::to_string(info.param.width) + "x" +
           std::to_string(info.param.height);
}

INSTANTIATE_TEST_SUITE_P(BothTypes, HdCameraPassThrough,
                         ::testing::Values(PassThroughCase{64, 48, 30, 0}, PassThroughCase{64, 48, 30, 1},
                                           PassThroughCase{1920, 1080, 60, 0}, PassThroughCase{1920, 1080, 60, 1}),
                         passThroughName);

// The capture engine deletes its camera and creates the next at once: the creation waits for a
// consumer that streams the deleted camera to let go of its channel. One that holds the channel
// without following it keeps the name, and the creation gives null after its wait; a live camera
// gives null at once.
TEST(HdCamera, CreationAfterDeleteWaitsForAStreamingConsumerToLetGo) {
    TempDir dir;
    void* camera = scCreateCamera(64, 48, 30, 1);
    ASSERT_NE(camera, nullptr);
    {
        Child consumer({HDCAM_HELPER, "reader", dir.path()});
        ASSERT_EQ(consumer.readLine(), "open 64 48 30 1");
        ASSERT_EQ(consumer.command("follow"), "following");
        scDeleteCamera(camera);
        camera = scCreateCamera(64, 48, 30, 1);
        EXPECT_NE(camera, nullptr) << "the consumer's hold on the deleted camera's channel made the creation fail";
        EXPECT_EQ(consumer.readLine(), "released");
        consumer.send("exit");
        EXPECT_EQ(consumer.wait(10), 0);
    }
    {
        Child holder({HDCAM_HELPER, "reader", dir.path()});
        ASSERT_EQ(holder.readLine(), "open 64 48 30 1");
        EXPECT_EQ(scCreateCamera(64, 48, 30, 1), nullptr);  // this process's camera is live
        scDeleteCamera(camera);
        EXPECT_EQ(scCreateCamera(64, 48, 30, 1), nullptr);  // the holder keeps the old channel
        EXPECT_EQ(holder.command("gone"), "gone");
        holder.send("exit");
        EXPECT_EQ(holder.wait(10), 0);
    }
    Camera again(scCreateCamera(64, 48, 30, 1));
    EXPECT_NE(again.handle, nullptr);
}

// scSendFrame writes at once: at one frame per 10 s a paced sender would need minutes for these
// frames, and every one of them is in the channel when its call has returned.
TEST(HdCamera, SendFrameIsNotPaced) {
    Camera camera(scCreateCamera(64, 48, 0.1f, 0));
    ASSERT_NE(camera.handle, nullptr);
    vcam::FrameBuffer receiver = vcam::FrameBuffer::open(hdcam::kHdChannel);
    ASSERT_NE(receiver.header(), nullptr);
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> frame(channelFrameBytes(64, 48, 0));
    std::vector<uint8_t> copy(frame.size());
    for (uint32_t n = 1; n <= 20; ++n) {
        frame = filtertest::numberedFrame(64, 48, 0, n);
        scSendFrame(camera.handle, frame.data());
        uint64_t counter = 0;
        receiver.copyLatestFrame(copy.data(), &counter, vcam::OutputFormatRGB24);
        ASSERT_EQ(counter, n);
        ASSERT_TRUE(copy == frame) << "frame " << n;
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 60.0);
}

// The two cameras' channels are independent: a capture-fed camera and a stream-fed one exist at
// once, each reader sees only its own sender's frames, and deleting one leaves the other serving.
TEST(HdCamera, ChannelIsIndependentOfTheStreamFedCamera) {
    Camera hd(scCreateCamera(64, 48, 30, 1));
    ASSERT_NE(hd.handle, nullptr);
    void* flv = scCreateCameraFlv(64, 48, 0, 1);
    ASSERT_NE(flv, nullptr);
    vcam::FrameBuffer hdReader = vcam::FrameBuffer::open(hdcam::kHdChannel);
    vcam::FrameBuffer flvReader = vcam::FrameBuffer::open(vcam::kFlvChannel);
    ASSERT_NE(hdReader.header(), nullptr);
    ASSERT_NE(flvReader.header(), nullptr);

    const auto hdFrame = filtertest::numberedFrame(64, 48, 1, 1);
    const auto flvFrame = filtertest::numberedFrame(64, 48, 1, 2);
    scSendFrame(hd.handle, hdFrame.data());
    scSendFrameFlv(flv, flvFrame.data());
    scSendFrameFlv(flv, flvFrame.data());
    std::vector<uint8_t> copy(hdFrame.size());
    uint64_t counter = 0;
    hdReader.copyLatestFrame(copy.data(), &counter, vcam::OutputFormatNV12);
    EXPECT_EQ(counter, 1u);
    EXPECT_TRUE(copy == hdFrame);
    flvReader.copyLatestFrame(copy.data(), &counter, vcam::OutputFormatNV12);
    EXPECT_EQ(counter, 2u);
    EXPECT_TRUE(copy == flvFrame);

    scDeleteCameraFlv(flv);
    EXPECT_FALSE(flvReader.isActive());
    EXPECT_TRUE(hdReader.isActive());
    scSendFrame(hd.handle, flvFrame.data());
    EXPECT_EQ(hdReader.header()->frameCounter, 2u);
}

}  // namespace
