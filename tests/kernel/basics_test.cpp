// Handles, events, unnamed mutexes, timing, modules and strings within one process.
#include "platform/kernel/diagnostics.h"
#include "platform/kernel/win32_error.h"
#include "platform/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::kernel::ObjectKind;

// Measures on the steady clock, so a change of the wall clock can't upset the time bounds the
// tests check, and returns fractions of a millisecond.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST(Handles, InvalidHandlesAreRefused) {
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12345678));
    // The last error is set to 0 before each call, so a code left behind by the previous call
    // can't satisfy the check that follows.
    for (HANDLE h : {bogus, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(CloseHandle(e));
    // No handle is created between the first close and these two calls. A new one might be given
    // the same value, and the stale handle would then name a live object.
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    EXPECT_FALSE(SetEvent(m));  // a mutex is not an event
    // e has been closed by now. Even if its value had been given to m, the release would still
    // have to fail, because m was created without an owner.
    EXPECT_FALSE(ReleaseMutex(e));
    CloseHandle(m);
}

TEST(Handles, LastErrorIsPerThread) {
    SetLastError(1234);
    // The thread is joined before the last check, so the parent reads its own value after the
    // other thread has already stored 5.
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(5);
    }).join();
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Events, AutoResetReleasesOneWaitAndManualResetStaysSignaled) {
    HANDLE autoEvent = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(autoEvent && manual);
    // A time-out of 0 only polls. The event was created signaled and auto-reset, so this wait
    // takes the signal and the same poll right after it finds nothing.
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    CloseHandle(autoEvent);
    CloseHandle(manual);
}

TEST(Events, WaitTimesOutAndWakesOnSet) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
    // The bound is 1 ms below the 50 ms asked for, which leaves room for rounding in the wait.
    EXPECT_GE(millisecondsSince(start), 49.0);

    // The setter starts before the clock is read again, so part of its 30 ms may already have
    // passed when the measured wait begins. That is why the lower bound below is 20 ms and not 30.
    std::thread setter([e] {
        Sleep(30);
        SetEvent(e);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(millisecondsSince(start), 20.0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the wait consumed the signal
    CloseHandle(e);
}

TEST(Events, AutoResetWakesExactlyOneOfManyWaiters) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            // Each thread waits once. One takes the signal, and the other three must run into
            // their 300 ms time-out, which also lets the joins below finish.
            if (WaitForSingleObject(e, 300) == WAIT_OBJECT_0) ++woken;
        });
    // Gives the four threads time to be inside their waits, so that the set meets several waiters
    // at once.
    Sleep(50);
    SetEvent(e);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 1);
    CloseHandle(e);
}

TEST(Events, NamedEventIsSharedByName) {
    // The process id in the name keeps test processes running at the same time from sharing one
    // event.
    std::string name = "vyx-test-event-" + std::to_string(GetCurrentProcessId());
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // Widens byte by byte, which is correct only while the name is plain ASCII.
    std::u16string wide(name.begin(), name.end());
    // Asks for auto-reset under a name that exists as manual-reset. The call still returns a
    // handle, so only the last error tells opening from creating, and it has to be read before
    // another call replaces it.
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, wide.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_NE(a, b);
    SetEvent(b);
    // Set through one handle and seen through both. Had the second call's auto-reset request taken
    // effect, this wait would use up the signal and the next one would time out.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // manual reset, as created
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
    // With both handles closed, the file that backs the name must be gone; access gives 0 only
    // while it can still be found.
    EXPECT_NE(access(platform::kernel::namedObjectFile(ObjectKind::Event, name).c_str(), F_OK), 0);
}

TEST(Mutexes, RecursiveOwnershipAndNotOwnerRelease) {
    // Created already owned, so this thread holds it once. The wait below raises that to two,
    // which is why two releases succeed further down and the third fails.
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive
    std::thread([m] {
        EXPECT_EQ(WaitForSingleObject(m, 20), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    }).join();
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    std::thread([m] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    // The thread ended while owning it: abandoned, and the next wait acquires it.
    EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_ABANDONED);
    // An abandoned wait still grants ownership, so this thread can release the mutex.
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST(Timing, CounterSleepAndTimerPeriods) {
    LARGE_INTEGER f, a, b;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_GT(f.QuadPart, 1000000);
    QueryPerformanceCounter(&a);
    DWORD tick = GetTickCount();
    Sleep(20);
    QueryPerformanceCounter(&b);
    // Ticks times 1000 divided by ticks per second: at 10,000,000 per second, a difference of
    // 200,000 is 20 ms.
    double ms = static_cast<double>(b.QuadPart - a.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
    EXPECT_GE(ms, 19.5);
    EXPECT_LT(ms, 1000.0);
    // The subtraction is unsigned, so the result stays right even if the tick count wraps between
    // the two readings. The bound of 19 allows for whole-millisecond ticks.
    EXPECT_GE(GetTickCount() - tick, 19u);

    // Later counts are compared with this one, so periods already active elsewhere in the process
    // don't matter.
    unsigned before = platform::kernel::activeTimerPeriods();
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    // Ending a period that was never begun is refused, and so is the second end below, after the
    // matching one has used up the begin.
    EXPECT_EQ(timeEndPeriod(7), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(7), TIMERR_NOERROR);
    EXPECT_EQ(platform::kernel::activeTimerPeriods(), before + 1);
    EXPECT_EQ(timeEndPeriod(7), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(7), TIMERR_NOCANDO);
    EXPECT_EQ(platform::kernel::activeTimerPeriods(), before);
}

// The one table of Win32 codes for errno values, which the named objects, the registry store and
// the V4L2 device all report through; an errno it does not know gives the caller's own code.
TEST(Errors, ErrnoValuesBecomeWin32Codes) {
    struct Case {
        int error;
        DWORD code;
    };
    const Case cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},
        {ELOOP, ERROR_ACCESS_DENIED},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_FULL},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {ETIMEDOUT, ERROR_TIMEOUT},
        {EPIPE, ERROR_CANTWRITE},  // none of its own: the caller's
    };
    // ERROR_CANTWRITE serves as the fallback because no mapped row expects it, so a missing
    // mapping can't pass by accident. The errno is printed to identify the failing row.
    for (const Case& c : cases)
        EXPECT_EQ(platform::kernel::win32ErrorFromErrno(c.error, ERROR_CANTWRITE), c.code) << c.error;
}

TEST(Modules, HandlesAndFileNames) {
    HMODULE self = nullptr;
    // With the from-address flag the name argument is taken as an address, and the module
    // containing it is returned. The unchanged-refcount flag means the handle needs no matching
    // free.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(&CloseHandle), &self));
    ASSERT_NE(self, nullptr);
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    EXPECT_NE(std::string(path).find("libvyxplatform.so"), std::string::npos) << path;

    HMODULE byName = nullptr;
    EXPECT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "libvyxplatform.so", &byName));
    EXPECT_EQ(byName, self);

    // A null module stands for the main executable. From here on, path and n describe that file,
    // and the checks below compare against them.
    n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    EXPECT_NE(std::string(path).find("kernel_tests"), std::string::npos) << path;

    HMODULE mainModule = nullptr;
    // A static variable lies inside the image that defines it, so its address must lead back to
    // the executable.
    static int inMain;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&inMain),
                                   &mainModule));
    char mainPath[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(mainModule, mainPath, MAX_PATH), 0u);
    EXPECT_STREQ(mainPath, path);

    WCHAR wide[MAX_PATH];
    DWORD w = GetModuleFileNameW(nullptr, wide, MAX_PATH);
    // n counts bytes and w counts UTF-16 units, so the two agree as long as the path is ASCII.
    EXPECT_EQ(w, n);
    char small[8];
    // A path that doesn't fit is cut to 7 characters plus the terminator, and the buffer size of 8
    // is returned instead of a length.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, 8), 8u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(small), std::string(path, 7));

    HMODULE none = nullptr;
    EXPECT_FALSE(GetModuleHandleExA(0, "libnot-loaded-anywhere.so", &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(GetCurrentThreadId(), 0u);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(Strings, Utf8AndUtf16RoundTrip) {
    // The four characters take 1, 2, 3 and 4 bytes in UTF-8, 10 in all, but 1, 1, 1 and 2 units in
    // UTF-16, because the last one needs a surrogate pair.
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
    const std::u16string utf16 = u"a\u00E9\u20AC\U0001F600";
    for (UINT cp : {CP_ACP, CP_UTF8}) {
        // A null buffer of size 0 only asks for the length needed. The input length of -1 means
        // the string ends at its terminator, which is then converted and counted too.
        int units = MultiByteToWideChar(cp, 0, utf8.c_str(), -1, nullptr, 0);
        EXPECT_EQ(units, 6);  // 5 units plus the terminator
        std::u16string wide(static_cast<size_t>(units), u'\0');
        EXPECT_EQ(MultiByteToWideChar(cp, 0, utf8.c_str(), -1, wide.data(), units), units);
        EXPECT_EQ(wide, utf16 + u'\0');
        // Here the length is given explicitly, so no terminator is counted and the result is the
        // bare 10 bytes.
        int bytes = WideCharToMultiByte(cp, 0, utf16.c_str(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                        nullptr);
        EXPECT_EQ(bytes, static_cast<int>(utf8.size()));
        std::string narrow(static_cast<size_t>(bytes), '\0');
        WideCharToMultiByte(cp, 0, utf16.c_str(), static_cast<int>(utf16.size()), narrow.data(), bytes, nullptr,
                            nullptr);
        EXPECT_EQ(narrow, utf8);
    }
    WCHAR tiny[2];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, tiny, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Ill-formed input becomes U+FFFD, or fails when asked to.
    WCHAR out[8];
    // The literal is split in two because a hex escape takes every hex digit after it and would
    // swallow the b.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF" "b", 3, out, 8), 3);
    EXPECT_EQ(out[1], u'\uFFFD');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, out, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // 0xD800 is the first half of a surrogate pair, and y can't complete it.
    const char16_t lone[] = {u'x', 0xD800, u'y'};
    char narrow[16];
    // One byte for x, three for the replacement character and one for y make 5.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, narrow, 16, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(narrow, 5), "x\xEF\xBF\xBDy");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, narrow, 16, nullptr, nullptr), 0);
}

}  // namespace
