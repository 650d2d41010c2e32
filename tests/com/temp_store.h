// Each test gets a registry store of its own: XDG_CONFIG_HOME points at a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

class TempStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vyx-store-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        namespace fs = std::filesystem;
        std::error_code ignored;
        // Give back write access that a test took away, so everything can be removed.
        for (auto it = fs::recursive_directory_iterator(home_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(home_, ignored);
        unsetenv("XDG_CONFIG_HOME");
    }

    std::string storeRoot() const { return home_ + "/vyx/registry"; }

    // Makes the store readable but not writable for the process that runFenced runs: as root that
    // child drops to an unprivileged user (root ignores permission bits); otherwise the folders
    // lose their write bits.
    void makeStoreReadOnly() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::create_directories(storeRoot(), ignored);
        const fs::perms mode = geteuid() == 0 ? fs::perms(0755) : fs::perms(0555);
        for (auto& entry : fs::recursive_directory_iterator(home_)) {
            if (entry.is_directory()) fs::permissions(entry.path(), mode);
            else fs::permissions(entry.path(), fs::perms(0644));
        }
        fs::permissions(home_, mode);
    }

    // Runs body in a child process (unprivileged when we are root) and returns its exit status, or
    // -1 when it crashed or did not finish within the time limit.
    static int runFenced(const std::function<int()>& body) {
        const pid_t child = fork();
        if (child == 0) {
            alarm(30);
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
            _exit(body());
        }
        return waitFor(child);
    }

    static int waitFor(pid_t child) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const pid_t done = waitpid(child, &status, WNOHANG);
            if (done == child) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string home_;
};
