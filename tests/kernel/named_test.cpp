// Named mutexes, mappings and events across real processes: the Windows name lifetime (also after
// a holder was killed), abandoned mutexes, per-user names and the races between creators and the
// last closer.
#include "platform/kernel/diagnostics.h"
#include "platform/windows.h"
#include "tests/kernel/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::kernel::ObjectKind;

// The process id keeps apart test programs running side by side, and the counter the names within
// one: "map" may give "vyx test/map 1234-0". The space and the slash make it a name that has to be
// escaped in a file name.
std::string uniqueName(const std::string& what) {
    static int counter = 0;
    return "vyx test/" + what + " " + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Looks for the backing file only and does not open the object, so a stale file counts as existing
// and is not cleared away by the look.
bool nameExists(ObjectKind kind, const std::string& name) {
    return access(platform::kernel::namedObjectFile(kind, name).c_str(), F_OK) == 0;
}

std::unique_ptr<ChildProcess> helper(std::vector<std::string> args) {
    args.insert(args.begin(), KERNEL_HELPER);
    return std::make_unique<ChildProcess>(args);
}

// Takes the first line before waiting, then expects exit status 0. Only for commands that end by
// themselves: after a hold command wait() would not return.
std::string runHelper(std::vector<std::string> args) {
    auto child = helper(std::move(args));
    std::string line = child->readLine();
    EXPECT_EQ(child->wait(), 0);
    return line;
}

// Creates or opens. Callers tell the two apart by GetLastError(), which they must read before
// another call changes it.
HANDLE createMapping(const std::string& name, DWORD size) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
}

TEST(NamedMapping, CreateOpenShareAndVanishWithTheLastHandle) {
    const std::string name = uniqueName("map");
    HANDLE a = createMapping(name, 10000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    // Per user and private to that user.
    std::string file = platform::kernel::namedObjectFile(ObjectKind::Mapping, name);
    EXPECT_NE(file.find("-" + std::to_string(geteuid()) + "-"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto* view = static_cast<unsigned char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(view, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.BaseAddress, view);
    EXPECT_EQ(info.RegionSize, 12288u);  // whole pages
    EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_MAPPED));
    // Byte 5000 lies in the second page, which starts at 4096. The region is counted from that
    // page, so 8192 of the 12288 bytes remain, while the allocation base is still the start of the
    // view.
    ASSERT_EQ(VirtualQuery(view + 5000, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.RegionSize, 12288u - 4096u);
    EXPECT_EQ(info.AllocationBase, view);
    view[0] = 42;

    HANDLE b = createMapping(name, 999999);  // size of an existing mapping is its own
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto* second = static_cast<unsigned char*>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[0], 42);

    EXPECT_EQ(runHelper({"open-mapping", name}), "opened 42 12288");

    // With b gone, a and its view still hold the object, so the name stays; it goes only when both
    // that view and handle a are released.
    UnmapViewOfFile(second);
    CloseHandle(b);
    EXPECT_TRUE(nameExists(ObjectKind::Mapping, name));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(UnmapViewOfFile(view));
    CloseHandle(a);
    EXPECT_FALSE(nameExists(ObjectKind::Mapping, name));
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(runHelper({"open-mapping", name}), "error 2");
}

TEST(NamedMapping, AViewKeepsTheNameAfterTheHandleIsClosed) {
    const std::string name = uniqueName("map");
    HANDLE a = createMapping(name, 4096);
    void* view = MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    CloseHandle(a);
    // The view alone holds the object now, so another process still finds it, with its untouched
    // first byte 0, until the unmap below drops the last hold.
    EXPECT_EQ(runHelper({"open-mapping", name}), "opened 0 4096");
    UnmapViewOfFile(view);
    EXPECT_FALSE(nameExists(ObjectKind::Mapping, name));
}

TEST(NamedMapping, AnotherProcessSeesTheDataAndTheNameOutlivesNoHolder) {
    const std::string name = uniqueName("map");
    auto holder = helper({"hold-mapping", name, "8192", "7"});
    // Both lines are awaited before the name is used here: the holder writes its byte between
    // "created" and "ready", so the 7 is in place when the view below reads it.
    ASSERT_EQ(holder->readLine(), "created");
    ASSERT_EQ(holder->readLine(), "ready");
    HANDLE mine = createMapping(name, 8192);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto* view = static_cast<unsigned char*>(MapViewOfFile(mine, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    EXPECT_EQ(view[0], 7);
    holder->kill();
    holder->wait();
    // Our handle keeps the object: the killed holder took nothing with it.
    EXPECT_EQ(runHelper({"open-mapping", name}), "opened 7 8192");
    UnmapViewOfFile(view);
    CloseHandle(mine);
    EXPECT_FALSE(nameExists(ObjectKind::Mapping, name));
}

TEST(NamedMapping, AKilledLastHolderLeavesNoBlockingName) {
    const std::string name = uniqueName("map");
    for (bool openFirst : {true, false}) {
        // The second round reuses the name, so its "created" also shows that the first round left
        // nothing of it behind.
        auto holder = helper({"hold-mapping", name, "4096", "9"});
        ASSERT_EQ(holder->readLine(), "created");
        ASSERT_EQ(holder->readLine(), "ready");
        holder->kill();
        holder->wait();
        EXPECT_TRUE(nameExists(ObjectKind::Mapping, name));  // left behind, but stale
        if (openFirst) {
            // Opening a stale name reports it as absent and removes its file as well.
            EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            EXPECT_FALSE(nameExists(ObjectKind::Mapping, name));
        } else {
            HANDLE fresh = createMapping(name, 4096);
            ASSERT_NE(fresh, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
            auto* view = static_cast<unsigned char*>(MapViewOfFile(fresh, FILE_MAP_ALL_ACCESS, 0, 0, 0));
            EXPECT_EQ(view[0], 0);  // a new object, not the dead one's
            UnmapViewOfFile(view);
            CloseHandle(fresh);
        }
    }
    EXPECT_FALSE(nameExists(ObjectKind::Mapping, name));
}

TEST(NamedMapping, CreatorsOpenersAndClosersRacingNeverSplitAName) {
    // Workers create-or-open, hold briefly and close one name over and over, some ending like a
    // crash; the workers holding the name at the same moment must always share one object.
    const std::string name = uniqueName("churn");
    const std::string boardName = uniqueName("board");
    const std::string boardMutexName = uniqueName("board-mutex");
    // This process keeps the board and its mutex open through all waves, so they outlive workers
    // that crash, and the counts add up across waves.
    HANDLE board = createMapping(boardName, 4096);
    HANDLE boardMutex = CreateMutexA(nullptr, FALSE, boardMutexName.c_str());
    ASSERT_TRUE(board && boardMutex);
    // Reads the helper's ChurnBoard as plain words: view[0] is nextGeneration, view[1] is
    // violations. A change in the order of those fields has to be made here too.
    auto* view = static_cast<uint32_t*>(MapViewOfFile(board, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // Waves of workers: inside a wave they race; between waves nobody holds the name, so the
    // next wave must make it anew (or find it stale), whatever the machine's load.
    const int slots = 8, waves = 5;
    for (int wave = 0; wave < waves; ++wave) {
        std::vector<std::unique_ptr<ChildProcess>> running;
        // Each worker does up to 300 rounds with a chance of 1 in 100 to crash in each, so about
        // 19 in 20 crash before they finish (0.99 to the power 300 is about 0.05) and stale names
        // turn up often.
        for (int s = 0; s < slots; ++s)
            running.push_back(helper({"churn", name, boardName, boardMutexName, std::to_string(s), "300", "100"}));
        // Waiting for the whole wave makes sure that no worker holds the name when the next one
        // starts; this is what lets the check below demand a new object per wave.
        for (auto& worker : running) worker->wait();
    }
    EXPECT_EQ(view[1], 0u) << "workers saw different objects under one name";
    EXPECT_GE(view[0], static_cast<uint32_t>(waves));  // made anew at least once per wave
    UnmapViewOfFile(view);
    CloseHandle(board);
    CloseHandle(boardMutex);
    // Whatever the last worker left is stale and goes at the next look.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_FALSE(nameExists(ObjectKind::Mapping, name));
}

TEST(NamedMutex, AHolderKilledInsideLeavesItAbandonedNotWedged) {
    const std::string name = uniqueName("mutex");
    // This handle keeps the mutex object alive without owning it, so the holder's death leaves an
    // abandoned mutex and not a stale name.
    HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(m, nullptr);
    auto holder = helper({"hold-mutex", name});
    ASSERT_EQ(holder->readLine(), "held");
    EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);
    EXPECT_EQ(runHelper({"wait-mutex", name, "50"}), "timeout");
    holder->kill();
    holder->wait();
    // Abandoned still means acquired: this thread now owns the mutex, which is why the helper
    // times out next and ReleaseMutex() succeeds.
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);  // acquired
    EXPECT_EQ(runHelper({"wait-mutex", name, "50"}), "timeout");
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(runHelper({"wait-mutex", name, "1000"}), "acquired");
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);  // the helper exited owning it
    ReleaseMutex(m);
    CloseHandle(m);
    EXPECT_FALSE(nameExists(ObjectKind::Mutex, name));
}

TEST(NamedMutex, AKilledLastHolderLeavesAFreshMutexToTheNextCreator) {
    const std::string name = uniqueName("mutex");
    // Here the holder has the only handle, unlike in the test above, so its death leaves no object
    // to be abandoned but only a stale name.
    auto holder = helper({"hold-mutex", name});
    ASSERT_EQ(holder->readLine(), "held");
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, uniqueName("absent").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    holder->kill();
    holder->wait();
    // Asks for initial ownership, which only the creator of a new mutex is given; the helper's
    // timeout below shows that it was.
    HANDLE m = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(runHelper({"wait-mutex", name, "20"}), "timeout");  // initially owned by us
    ReleaseMutex(m);
    CloseHandle(m);
    EXPECT_FALSE(nameExists(ObjectKind::Mutex, name));
}

TEST(NamedEvent, SetInAnotherProcessWakesTheWaiter) {
    const std::string name = uniqueName("event");
    // Created before the helper starts, because set-event exits with 2 unless the event already
    // exists. It stays signaled until a wait takes the signal, so SetEvent() may come before or
    // after the wait begins.
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(e, nullptr);
    auto setter = helper({"set-event", name});
    EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(setter->wait(), 0);
    CloseHandle(e);
}

TEST(NamedObjects, AnotherUserCanNeitherFindNorOpenThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    const std::string name = uniqueName("private");
    HANDLE m = createMapping(name, 4096);
    ASSERT_NE(m, nullptr);
    // File names carry the user id, so the same name leads the other user to a file that does not
    // exist: not found (2), not access denied. Even with the real path in hand, below, the file
    // does not open.
    EXPECT_EQ(runHelper({"as-user", "65534", "open-mapping", name}), "error 2");
    const std::string file = platform::kernel::namedObjectFile(ObjectKind::Mapping, name);
    EXPECT_EQ(runHelper({"as-user", "65534", "open-file", file}), "Permission denied");
    CloseHandle(m);
}

// Another user's view of the objects' directory: nothing to list, nothing to create in it, and no
// file of theirs under one of our names (where the objects used to live, in /dev/shm itself)
// blocks a create.
TEST(NamedObjects, AnotherUserCanNeitherListNorBlockThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    namespace fs = std::filesystem;
    const std::string name = uniqueName("squatted");
    const fs::path file = platform::kernel::namedObjectFile(ObjectKind::Mapping, name);
    const fs::path exposed = fs::path("/dev/shm") / file.filename();
    const std::string other = "65534";
    const std::vector<std::vector<std::string>> squats = {
        {"make-file", exposed.string(), "644"},
        {"make-symlink", "/tmp", exposed.string()},
        {"make-file", exposed.string(), "666"},
    };
    for (const auto& squat : squats) {
        SCOPED_TRACE(squat[0] + " " + squat.back());
        std::vector<std::string> args{"as-user", other};
        args.insert(args.end(), squat.begin(), squat.end());
        ASSERT_EQ(runHelper(args), "made");
        HANDLE m = createMapping(name, 4096);
        EXPECT_NE(m, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        if (m) {
            struct stat st {};
            ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(runHelper({"as-user", other, "list-dir", file.parent_path().string()}), "Permission denied");
            // These names lie beside the object's file and are not taken, so it is the 0700
            // directory that refuses them.
            EXPECT_EQ(runHelper({"as-user", other, "make-file", file.string() + "-x", "666"}), "Permission denied");
            EXPECT_EQ(runHelper({"as-user", other, "make-symlink", "/tmp", file.string() + "-y"}), "Permission denied");
            CloseHandle(m);
        }
        EXPECT_FALSE(nameExists(ObjectKind::Mapping, name));
        // The next squat takes the same path, and both make-file (O_EXCL) and make-symlink fail on
        // one that exists.
        fs::remove(exposed);
    }
}

// A user's objects go to the runtime directory when it is theirs alone, else to their directory in
// /dev/shm; anything in the place of that directory that is not a real directory of the user's
// with mode 0700 fails the create, and is left as it was.
TEST(NamedObjects, AnUnsafeOrSquattedDirectoryFailsTheCreate) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start processes of other users";
    namespace fs = std::filesystem;
    // A user of its own, so that the squats below cannot disturb tests running beside this one.
    const uid_t user = 60123, squatter = 65534;
    const std::string userText = std::to_string(user);
    const fs::path place = "/dev/shm/vyx-" + userText;
    char pattern[] = "/tmp/vyx-kernel-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path scratch = pattern;
    ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);  // the other users look inside
    const fs::path elsewhere = scratch / "elsewhere";
    // Errors are ignored since either path may be absent. remove_all() takes a link itself and not
    // what it leads to, so a linked elsewhere needs its own removal.
    auto clear = [&] {
        std::error_code ignored;
        fs::remove_all(place, ignored);
        fs::remove_all(elsewhere, ignored);
    };
    // chmod() sets the mode last because the umask cuts the one given to mkdir(): with umask 022,
    // 0777 would come out as 0755. A failed ASSERT in a lambda leaves only the lambda.
    auto makeDirectory = [](const fs::path& path, uid_t owner, mode_t mode) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    // Runs as the test's user with the given runtime directory; an empty one makes env unset the
    // variable, which leaves the directory in /dev/shm. Answers "created PATH" or "error N".
    auto create = [&](const std::string& runtime) {
        return runHelper({"as-user", userText, "env", "XDG_RUNTIME_DIR=" + runtime, "create-mapping", "vyx test/unsafe"});
    };
    struct Squat {
        const char* what;
        std::function<void()> make;
    };
    const Squat squats[] = {
        {"a file", [&] {
             std::FILE* f = std::fopen(place.c_str(), "w");
             ASSERT_NE(f, nullptr);
             std::fclose(f);
             ASSERT_EQ(chown(place.c_str(), squatter, squatter), 0);
         }},
        {"a link to another user's directory", [&] {
             makeDirectory(elsewhere, squatter, 0777);
             ASSERT_EQ(symlink(elsewhere.c_str(), place.c_str()), 0);
             // lchown() gives the squatter the link itself; chown() would follow it and change the
             // directory.
             ASSERT_EQ(lchown(place.c_str(), squatter, squatter), 0);
         }},
        {"a link to a directory of the user's", [&] {
             // The target has the right owner and mode, so only noticing the link can fail this
             // case.
             makeDirectory(elsewhere, user, 0700);
             ASSERT_EQ(symlink(elsewhere.c_str(), place.c_str()), 0);
             ASSERT_EQ(lchown(place.c_str(), squatter, squatter), 0);
         }},
        {"another user's private directory", [&] { makeDirectory(place, squatter, 0700); }},
        {"another user's open directory", [&] { makeDirectory(place, squatter, 0777); }},
        {"the user's directory open to others", [&] { makeDirectory(place, user, 0755); }},
    };
    for (const auto& squat : squats) {
        SCOPED_TRACE(squat.what);
        clear();
        squat.make();
        struct stat before {};
        // lstat() describes the link itself where there is one, so comparing inode, mode and owner
        // shows that place was neither replaced nor altered.
        ASSERT_EQ(lstat(place.c_str(), &before), 0);
        // Error 5 is ERROR_ACCESS_DENIED: the create fails and does not turn to another directory.
        EXPECT_EQ(create(""), "error 5");
        struct stat after {};
        ASSERT_EQ(lstat(place.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        // symlink_status() does not follow links, so only real directories are looked into, for
        // files that the failed create might have left.
        for (const fs::path& dir : {place, elsewhere}) {
            if (fs::is_directory(fs::symlink_status(dir))) {
                EXPECT_TRUE(fs::is_empty(dir)) << dir;
            }
        }
    }

    // The place made by the platform, and the runtime directory when it is the user's alone.
    clear();
    // The file name is built from the user id, the kind and the escaped object name: in "vyx
    // test/unsafe" the space becomes %20 and the slash %2F.
    EXPECT_EQ(create(""), "created " + (place / ("vyx-" + userText + "-map-vyx%20test%2Funsafe")).string());
    struct stat made {};
    ASSERT_EQ(lstat(place.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, user);
    EXPECT_EQ(made.st_mode & 0777, 0700u);
    clear();
    makeDirectory(elsewhere, user, 0700);
    EXPECT_EQ(create(elsewhere.string()),
              "created " + (elsewhere / ("vyx-" + userText + "-map-vyx%20test%2Funsafe")).string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(place)));
    // A runtime directory of another owner or open to others is passed over for the one in
    // /dev/shm, and the create succeeds; an unfit directory in /dev/shm failed it above.
    for (auto [owner, mode] : {std::pair<uid_t, mode_t>{squatter, 0700}, std::pair<uid_t, mode_t>{user, 0755}}) {
        clear();
        makeDirectory(elsewhere, owner, mode);
        EXPECT_EQ(create(elsewhere.string()), "created " + (place / ("vyx-" + userText + "-map-vyx%20test%2Funsafe")).string())
            << "runtime directory of " << owner << " with mode " << std::oct << mode;
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }

    // However it is spelled, the runtime directory is used when no link leads to it and refused
    // when one does, here another user's link in its place or on the way to it.
    clear();
    makeDirectory(elsewhere, user, 0700);
    const fs::path link = scratch / "link", scratchLink = scratch / "scratch-link";
    // The first link stands for the directory itself, the second for its parent, so there the link
    // sits in the middle of the path.
    for (const auto& [target, name] : {std::pair{elsewhere, link}, std::pair{scratch, scratchLink}}) {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
        ASSERT_EQ(lchown(name.c_str(), squatter, squatter), 0);
    }
    const std::string file = "vyx-" + userText + "-map-vyx%20test%2Funsafe";
    // The flag says whether the directory is to be used. The endings matter: a trailing slash or
    // "/." makes lstat() follow the link and report the directory behind it, so a check of the
    // path as spelled would miss the link.
    const std::pair<std::string, bool> spellings[] = {
        {elsewhere.string() + "/", true},
        {elsewhere.string() + "//", true},
        {elsewhere.string() + "/.", true},
        {scratch.string() + "/./elsewhere/", true},
        {"/" + elsewhere.string(), true},
        {link.string(), false},
        {link.string() + "/", false},
        {link.string() + "//", false},
        {link.string() + "/.", false},
        {link.string() + "/./", false},
        {scratchLink.string() + "/elsewhere", false},
        {scratchLink.string() + "/./elsewhere/", false},
    };
    for (const auto& [runtime, used] : spellings) {
        SCOPED_TRACE("XDG_RUNTIME_DIR=" + runtime);
        std::error_code ignored;
        fs::remove_all(place, ignored);
        fs::remove(elsewhere / file, ignored);  // the helper ends without closing: left stale
        const std::string made = create(runtime);
        ASSERT_EQ(made.rfind("created ", 0), 0u) << made;
        // Skips the 8 characters of "created " and normalizes the path, because it may keep the
        // spelling given: "elsewhere//x" and "elsewhere/./x" both become "elsewhere/x".
        EXPECT_EQ(fs::path(made.substr(8)).lexically_normal(), (used ? elsewhere : place) / file);
        if (!used) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
    }
    clear();
    fs::remove_all(scratch);
}

}  // namespace
