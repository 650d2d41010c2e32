// Thread characteristics: a registered thread runs with real-time round-robin scheduling when the
// process may use it (root or CAP_SYS_NICE / RLIMIT_RTPRIO), else with a raised nice value when
// that is allowed; a process allowed neither gets no handle, as for a refused registration.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/audio/avrt.h"

namespace {

struct Registration {
    pthread_t thread;
    pid_t tid;
    int policy;
    sched_param param;
    int nice;
    bool realtime;  // false: only the nice value was changed
};

std::mutex registrationsMutex;
std::set<Registration*>& registrations() {
    static std::set<Registration*> all;
    return all;
}

// Below the audio server's own real-time threads, which it needs to feed us.
constexpr int kRealtimePriority = 3;
constexpr int kNice = -11;

}  // namespace

extern "C" HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex) {
    if (!taskName || !taskIndex) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!*taskName) {
        SetLastError(ERROR_INVALID_TASK_NAME);
        return nullptr;
    }
    auto* r = new Registration{};
    r->thread = pthread_self();
    r->tid = (pid_t)syscall(SYS_gettid);
    if (pthread_getschedparam(r->thread, &r->policy, &r->param) != 0) {
        r->policy = SCHED_OTHER;
        r->param = sched_param{};
    }
    errno = 0;
    r->nice = getpriority(PRIO_PROCESS, (id_t)r->tid);

    sched_param rt{};
    rt.sched_priority = kRealtimePriority;
    if (pthread_setschedparam(r->thread, SCHED_RR, &rt) == 0) {
        r->realtime = true;
    } else if (r->nice <= kNice || setpriority(PRIO_PROCESS, (id_t)r->tid, kNice) == 0) {
        r->realtime = false;
    } else {
        delete r;
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return nullptr;
    }
    if (*taskIndex == 0) *taskIndex = 1;
    std::lock_guard<std::mutex> lock(registrationsMutex);
    registrations().insert(r);
    return r;
}

extern "C" BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE avrtHandle) {
    auto* r = static_cast<Registration*>(avrtHandle);
    {
        std::lock_guard<std::mutex> lock(registrationsMutex);
        if (!r || registrations().erase(r) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    if (r->realtime)
        pthread_setschedparam(r->thread, r->policy, &r->param);
    else
        setpriority(PRIO_PROCESS, (id_t)r->tid, r->nice);
    delete r;
    return TRUE;
}
