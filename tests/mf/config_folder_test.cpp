// The registry store and the declared test cameras are found in the same configuration folder,
// also when the environment names none that can be used: a process that finds its store finds
// its cameras.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/winreg.h"
#include "tests/kernel/child_process.h"
#include "tests/mf/test_cameras.h"

namespace {

namespace fs = std::filesystem;

void writeCamera(const fs::path& configFolder, const std::string& name) {
    const fs::path folder = configFolder / "vyx" / "test-cameras";
    fs::create_directories(folder);
    std::ofstream(folder / "camera.json") << cameraJson(name, {format("NV12", 64, 48, 30)});
}

bool probeKeyIn(const fs::path& configFolder) {
    setenv("XDG_CONFIG_HOME", configFolder.c_str(), 1);
    HKEY key = nullptr;
    const bool found = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Config Probe", 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (found) RegCloseKey(key);
    unsetenv("XDG_CONFIG_HOME");
    return found;
}

// The home directory in the password database is a temporary one (the probe sees a password
// database of its own); a relative HOME or XDG_CONFIG_HOME would lead to a camera of its own
// below the working directory.
TEST(ConfigFolder, StoreAndTestCamerasAgreeWhereTheEnvironmentNamesNoFolder) {
    char pattern[] = "/tmp/vyx-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path home = root / "home", work = root / "work";
    fs::create_directories(home);
    fs::create_directories(work);
    const fs::path passwd = root / "passwd";
    std::ofstream(passwd) << "probe:x:" << getuid() << ":" << getgid() << "::" << home.string() << ":/bin/sh\n";
    writeCamera(home / ".config", "Home camera");
    writeCamera(work / "relative" / ".config", "Relative HOME camera");
    writeCamera(work / "relative", "Relative XDG_CONFIG_HOME camera");

    struct Case {
        const char* what;
        std::vector<std::string> environment;
    };
    const Case cases[] = {
        {"HOME unset", {"HOME=", "XDG_CONFIG_HOME="}},
        {"HOME relative", {"HOME=relative", "XDG_CONFIG_HOME="}},
        {"both relative", {"HOME=relative", "XDG_CONFIG_HOME=relative"}},
        {"XDG_CONFIG_HOME relative, HOME unset", {"HOME=", "XDG_CONFIG_HOME=relative"}},
    };
    const fs::path previous = fs::current_path();
    fs::current_path(work);  // the probe's working directory
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(home / ".config" / "vyx" / "registry", ignored);
        std::vector<std::string> argv{CONFIG_PROBE, passwd.string(), home.string()};
        argv.insert(argv.end(), c.environment.begin(), c.environment.end());
        ChildProcess probe(argv);
        const std::string first = probe.readLine();
        if (first == "not replaced") {
            EXPECT_EQ(probe.wait(), 0);
            fs::current_path(previous);
            fs::remove_all(root);
            GTEST_SKIP() << "this system lets no process replace its password database";
        }
        EXPECT_EQ(first, "registry 0");
        EXPECT_EQ(probe.readLine(), "Home camera");
        EXPECT_EQ(probe.readLine(), "end");
        EXPECT_EQ(probe.wait(), 0);
        EXPECT_TRUE(probeKeyIn(home / ".config")) << "the store is in the home directory's .config too";
    }
    fs::current_path(previous);
    fs::remove_all(root);
}

}  // namespace
