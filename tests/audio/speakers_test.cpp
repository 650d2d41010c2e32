// FlvPlayer::enumerate_speakers against private PulseAudio servers.
#include <gtest/gtest.h>

#include <thread>

#include "player/flv_player.h"
#include "platform/audioclient.h"
#include "tests/audio/pulse_server.h"

using namespace audiotest;

namespace {

// Holds the three compared fields of one speaker in UTF-8, with equality, so a whole list is
// checked for content and order in a single EXPECT_EQ.
struct Row {
    std::string id;
    std::string name;
    bool is_default;
    bool operator==(const Row& o) const { return id == o.id && name == o.name && is_default == o.is_default; }
};

// GoogleTest finds this operator through the type's own namespace and uses it to print rows
// readably when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.id << ", " << r.name << ", " << (r.is_default ? "default" : "-") << "}";
}

std::vector<Row> rows(const std::vector<SpeakerInfo>& speakers) {
    std::vector<Row> out;
    for (auto& s : speakers) out.push_back({u8(s.id), u8(s.name), s.is_default});
    return out;
}

}  // namespace

TEST(SpeakersTest, ListsActiveSinksInOrderWithTheDefaultMarkedById) {
    // Two endpoints with one friendly name: only the id decides which is the default.
    PulseServer server({{"hdmi", "Living Room"}, {"usb", "Living Room"}, {"jack", "Kopfhörer"}, {"old", "Old"}},
                       "usb");
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    // Both changes come before the enumeration: the suspended sink must stay in the list, while
    // the unloaded one must drop out, leaving three of the four declared.
    ASSERT_TRUE(server.suspend_sink("jack", true));
    ASSERT_TRUE(server.unload_sink("old"));
    // Capturing starts after the server is set up, so only output of the enumeration itself is
    // checked.
    testing::internal::CaptureStderr();
    const auto list = rows(FlvPlayer::enumerate_speakers());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<Row> expected = {
        {"hdmi", "Living Room", false}, {"usb", "Living Room", true}, {"jack", "Kopfhörer", false}};
    EXPECT_EQ(list, expected);

    ASSERT_TRUE(server.set_default("jack"));
    const auto after = rows(FlvPlayer::enumerate_speakers());
    // Stops the test before the indexing below if the list is shorter; index 1 is "usb", the
    // former default, and index 2 is "jack".
    ASSERT_EQ(after.size(), 3u);
    EXPECT_FALSE(after[1].is_default);
    EXPECT_TRUE(after[2].is_default);
}

class NoSpeakersTest : public ::testing::TestWithParam<bool> {};

TEST_P(NoSpeakersTest, IsAnEmptyListAndPrintsNothing) {
    PulseServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    if (GetParam())
        server.use();
    else
        use_no_server(server.dir());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(FlvPlayer::enumerate_speakers().empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(ServerOrNot, NoSpeakersTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ServerWithoutSinks" : "NoServer"; });

TEST(SpeakersTest, WorksOnASingleThreadedApartmentAndLeavesItAsItWas) {
    PulseServer server(std::vector<NullSink>{{"only", "Only Speaker"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    std::thread([] {
        // Apartments belong to a thread, so a fresh thread starts without COM, and S_OK confirms
        // that this is its first initialisation.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        const auto list = rows(FlvPlayer::enumerate_speakers());
        EXPECT_EQ(list, (std::vector<Row>{{"only", "Only Speaker", true}}));
        // Still the same apartment, with the one initialisation of this thread.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        // S_FALSE counts as a further initialisation, while the refused RPC_E_CHANGED_MODE call
        // does not. Two CoUninitialize calls therefore balance the S_OK and this one.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
    }).join();
    // A thread without COM is left without it.
    std::thread([] {
        EXPECT_EQ(FlvPlayer::enumerate_speakers().size(), 1u);
        // An initialisation left behind by the enumeration would show here as S_FALSE or
        // RPC_E_CHANGED_MODE instead of S_OK.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
}
