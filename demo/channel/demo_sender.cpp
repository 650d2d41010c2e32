// Demo sender: streams a moving test pattern into the stream-fed camera at 30 fps, then deletes it.
// Each frame carries its number and its scheduled send time in its first bytes, for the receiver.
#include "platform/windows.h"
#include "vcam/frame_format.h"
#include "vcam/sender.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr float kFps = 30.0f;

// NV12: diagonal stripes moving right, a bright square crossing the picture, slowly turning hues.
void drawPattern(std::vector<uint8_t>& frame, int n) {
    uint8_t* luma = frame.data();
    uint8_t* chroma = luma + kWidth * kHeight;
    const int box = 120, bx = (n * 12) % (kWidth - box), by = kHeight / 2 - box / 2;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            bool inBox = x >= bx && x < bx + box && y >= by && y < by + box;
            luma[y * kWidth + x] = inBox ? 235 : static_cast<uint8_t>(((x + y + n * 8) / 40 % 2) ? 180 : 60);
        }
    for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth / 2; ++x) {
            chroma[y * kWidth + 2 * x] = static_cast<uint8_t>(128 + 60 * ((x + n) % 64 < 32 ? 1 : -1));
            chroma[y * kWidth + 2 * x + 1] = static_cast<uint8_t>(128 + (y * 2 + n) % 100 - 50);
        }
}

int64_t now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

}  // namespace

int main(int argc, char** argv) {
    const float seconds = argc > 1 ? std::strtof(argv[1], nullptr) : 5.0f;
    void* camera = scCreateCameraFlv(kWidth, kHeight, kFps, vcam::FrameFormatNV12);
    if (!camera) {
        std::fprintf(stderr, "sender: cannot create the camera (another sender or receiver holds the channel)\n");
        return 1;
    }
    std::printf("sender: streaming %dx%d NV12 at %.0f fps for %.0f s\n", kWidth, kHeight, kFps, seconds);
    std::fflush(stdout);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const int frames = static_cast<int>(seconds * kFps);
    std::vector<uint8_t> frame(vcam::frameSize(kWidth, kHeight, vcam::FrameFormatNV12));
    int64_t start = 0;
    for (int n = 0; n < frames; ++n) {
        drawPattern(frame, n);
        // The moment pacing sends this frame: the first at once, then one period apart.
        if (n == 0) start = now();
        int64_t due = start + static_cast<int64_t>(static_cast<double>(frequency.QuadPart) * n / kFps);
        uint64_t number = static_cast<uint64_t>(n) + 1;
        std::memcpy(frame.data(), &number, sizeof number);
        std::memcpy(frame.data() + 8, &due, sizeof due);
        scSendFrameFlv(camera, frame.data());
    }
    double took = static_cast<double>(now() - start) / static_cast<double>(frequency.QuadPart);
    scDeleteCameraFlv(camera);
    std::printf("sender: sent %d frames in %.2f s (%.1f fps), camera deleted\n", frames, took, frames / took);
    return 0;
}
