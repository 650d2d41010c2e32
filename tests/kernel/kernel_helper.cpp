// Helper process for the kernel-object tests: holds, opens or churns named objects on command.
#include "platform/kernel/diagnostics.h"
#include "platform/windows.h"
#include "tests/kernel/as_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::kernel::ObjectKind;

int usage() {
    std::fprintf(stderr, "usage: kernel_helper COMMAND ARGS\n");
    return 64;
}

// Flushes because stdout is fully buffered when it is not a terminal: a holder that then pauses
// would keep its line in the buffer while its reader waits.
void say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// pause() returns after a handled signal, so the loop goes back to waiting. No handle is closed on
// this path, which leaves the named objects as a crash would.
[[noreturn]] void waitToBeKilled() {
    for (;;) pause();
}

// Shared record of the churn test: which object generation each worker currently holds.
struct ChurnBoard {
    // Generations handed out so far. named_test.cpp reads this and the next field as words 0 and 1
    // of the mapping, so both must stay first and in this order.
    std::atomic<uint32_t> nextGeneration;
    std::atomic<uint32_t> violations;
    // Indexed by worker slot, 0 to 63; 0 means that the worker holds nothing, which is why
    // generations start at 1. Read and written only under the board mutex.
    uint32_t holding[64];
};

int churn(const char* name, const char* boardName, const char* boardMutexName, int slot, int iterations,
          int crashEvery) {
    HANDLE boardMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, boardName);
    HANDLE boardMutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, boardMutexName);
    if (!boardMapping || !boardMutex) return 2;
    auto* board = static_cast<ChurnBoard*>(MapViewOfFile(boardMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!board) return 2;
    // rand() starts from the same seed in every process; seeding by process id gives the workers
    // different delays and crash points.
    srand(static_cast<unsigned>(getpid()));
    for (int i = 0; i < iterations; ++i) {
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
        if (!m) return 3;
        auto* generation = static_cast<std::atomic<uint32_t>*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!generation) return 3;
        // The mutex makes naming the object, comparing all slots and filling this worker's own
        // slot one step. Without it two workers could both read 0 and give one object two
        // generations.
        WaitForSingleObject(boardMutex, INFINITE);
        // The first worker to register on an object names its generation; everyone registered at
        // the same time must hold that same object.
        if (generation->load() == 0) generation->store(board->nextGeneration.fetch_add(1) + 1);
        // With 4 generations handed out, a new object gets 5. If another slot still shows 4 at
        // that moment, its worker holds a different object under the same name, and one violation
        // is counted.
        uint32_t mine = generation->load();
        for (int s = 0; s < 64; ++s)
            if (s != slot && board->holding[s] != 0 && board->holding[s] != mine) board->violations.fetch_add(1);
        board->holding[slot] = mine;
        ReleaseMutex(boardMutex);
        if (rand() % 3 == 0) Sleep(1);
        WaitForSingleObject(boardMutex, INFINITE);
        // The slot is emptied before the object is let go or the process ends: a number left by a
        // worker that exits would count as a violation against the next generation.
        board->holding[slot] = 0;
        ReleaseMutex(boardMutex);
        // Now and then end like a crash: without closing, so the name may be left stale.
        if (crashEvery > 0 && rand() % crashEvery == 0) _exit(0);
        UnmapViewOfFile(generation);
        CloseHandle(m);
    }
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "as-user" && argc >= 4) {
        // Drop to another user in this process (its files need not be readable by that user), then
        // run the rest of the command line.
        const uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
        // The program name takes the user id's place because run() reads the command from argv[1]:
        // {helper, as-user, 65534, open-mapping, N} becomes {helper, open-mapping, N}, and argc
        // goes from 5 to 3. Prefixes can therefore be chained.
        argv[2] = argv[0];
        return testsupport::runAsUser(uid, [&] { return run(argc - 2, argv + 2); });
    }
    if (command == "env" && argc >= 4) {
        // Sets NAME=VALUE (an empty value unsets it), then runs the rest of the command line.
        std::string assignment = argv[2];
        auto eq = assignment.find('=');
        if (eq == std::string::npos) return usage();
        std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
        if (value.empty()) unsetenv(name.c_str());
        else setenv(name.c_str(), value.c_str(), 1);
        argv[2] = argv[0];
        return run(argc - 2, argv + 2);
    }
    // Failure is printed with exit status 0, because runHelper() expects that status and the tests
    // compare the line. The handle stays open, so the name's file is left behind when the process
    // ends.
    if (command == "create-mapping" && argc == 3) {
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, argv[2]);
        if (!m) {
            std::printf("error %u\n", GetLastError());
            return 0;
        }
        std::printf("created %s\n", platform::kernel::namedObjectFile(ObjectKind::Mapping, argv[2]).c_str());
        return 0;
    }
    if (command == "list-dir" && argc == 3) {
        DIR* d = opendir(argv[2]);
        std::printf("%s\n", d ? "listed" : std::strerror(errno));
        if (d) closedir(d);
        return 0;
    }
    if (command == "make-file" && argc == 4) {
        // Created with mode 0 and then given the octal mode by fchmod(), which the umask does not
        // touch: 666 really becomes 0666. O_EXCL refuses a path that already exists, a symlink
        // included.
        int fd = open(argv[2], O_CREAT | O_EXCL | O_WRONLY, 0);
        if (fd >= 0) {
            fchmod(fd, static_cast<mode_t>(std::strtol(argv[3], nullptr, 8)));
            close(fd);
        }
        std::printf("%s\n", fd >= 0 ? "made" : std::strerror(errno));
        return 0;
    }
    if (command == "make-symlink" && argc == 4) {
        std::printf("%s\n", symlink(argv[2], argv[3]) == 0 ? "made" : std::strerror(errno));
        return 0;
    }
    if (command == "hold-mutex" && argc == 3) {
        HANDLE m = CreateMutexA(nullptr, FALSE, argv[2]);
        if (!m) return 2;
        DWORD r = WaitForSingleObject(m, INFINITE);
        say(r == WAIT_ABANDONED ? "held abandoned" : "held");
        waitToBeKilled();
    }
    if (command == "wait-mutex" && argc == 4) {
        HANDLE m = CreateMutexA(nullptr, FALSE, argv[2]);
        if (!m) return 2;
        // Ends without releasing, so a mutex acquired here is abandoned for the next waiter.
        DWORD r = WaitForSingleObject(m, static_cast<DWORD>(std::atoi(argv[3])));
        std::printf("%s\n", r == WAIT_OBJECT_0 ? "acquired" : r == WAIT_ABANDONED ? "abandoned" : "timeout");
        return 0;
    }
    if (command == "hold-mapping" && argc == 5) {
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(std::atoi(argv[3])), argv[2]);
        if (!m) return 2;
        // Printed before the view is mapped, because a later call could change the last error.
        say(GetLastError() == ERROR_ALREADY_EXISTS ? "existed" : "created");
        auto* view = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!view) return 3;
        view[0] = static_cast<unsigned char>(std::atoi(argv[4]));
        say("ready");
        waitToBeKilled();
    }
    if (command == "open-mapping" && argc == 3) {
        HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, argv[2]);
        if (!m) {
            std::printf("error %u\n", GetLastError());
            return 0;
        }
        auto* view = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        MEMORY_BASIC_INFORMATION info{};
        if (!view || VirtualQuery(view, &info, sizeof info) == 0) return 3;
        std::printf("opened %u %zu\n", view[0], info.RegionSize);
        return 0;
    }
    if (command == "open-file" && argc == 3) {
        // Goes to the file directly, past the object functions, to show what its permissions alone
        // allow.
        int fd = open(argv[2], O_RDWR);
        std::printf("%s\n", fd >= 0 ? "opened" : std::strerror(errno));
        return 0;
    }
    if (command == "set-event" && argc == 3) {
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, argv[2]);
        // Creating a new event would mean that nobody waits on it, so only an existing one counts.
        if (!e || GetLastError() != ERROR_ALREADY_EXISTS) return 2;
        return SetEvent(e) ? 0 : 3;
    }
    if (command == "churn" && argc == 8)
        return churn(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
    return usage();
}

int main(int argc, char** argv) { return run(argc, argv); }
