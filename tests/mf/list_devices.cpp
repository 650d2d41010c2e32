// Lists the video capture devices as "name|link|native types", one a line, then "end".
#include <cstdio>

#include "platform/mfapi.h"
#include "tests/mf/test_cameras.h"

// Opens the listed devices in turn and prints a line for each, so that a parent process can check
// what another process sees; the closing "end" marks a complete list.
int main() {
    if (FAILED(MFStartup(MF_VERSION))) return 1;
    for (auto& device : listDevices()) {
        int types = 0;
        ComPtr<IMFMediaSource> source;
        ComPtr<IMFSourceReader> reader;
        if (SUCCEEDED(device.activate->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(source.put()))) &&
            SUCCEEDED(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, reader.put()))) {
            // Counts upwards until an index is refused. A device that cannot be opened is still
            // printed, with 0.
            for (;; ++types) {
                ComPtr<IMFMediaType> type;
                if (FAILED(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, DWORD(types), type.put()))) break;
            }
        }
        std::printf("%s|%s|%d\n", narrow(device.name).c_str(), narrow(device.link).c_str(), types);
    }
    std::printf("end\n");
    MFShutdown();
    return 0;
}
