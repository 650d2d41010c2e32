// Shows what the camera holder calls at process exit: prints each library call and "exit" just
// before main returns. Mode: held (a camera is held at exit), closed (closed before), never
// (the holder is never used), null (the creation gave null).
#include "capture/hd_virtual_camera.h"
#include "tests/capture/recording_camera.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    recording::echoCalls(true);
    if (std::strcmp(mode, "never") != 0) {
        recording::createNull(std::strcmp(mode, "null") == 0);
        HdVirtualCamera::instance().recreate(64, 48, 30.0f, 0);
        if (std::strcmp(mode, "closed") == 0) HdVirtualCamera::instance().close();
    }
    std::printf("exit\n");
    std::fflush(stdout);
    return 0;
}
