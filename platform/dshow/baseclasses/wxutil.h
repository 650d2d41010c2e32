// Locks, events and the worker thread with a request/reply channel used by the base classes.
#pragma once

#include "platform/windows.h"

#include <condition_variable>
#include <mutex>
#include <thread>

// A recursive critical section, like the Win32 one.
class CCritSec {
public:
    CCritSec() = default;
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Holds a critical section for the lifetime of the object.
class CAutoLock {
public:
    explicit CAutoLock(CCritSec* lock) : m_pLock(lock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_pLock;
};

// An in-process event: manual reset (stays set until Reset) or automatic (one waiter takes it).
class CAMEvent {
public:
    explicit CAMEvent(BOOL manualReset = FALSE) : m_manual(manualReset != FALSE) {}
    CAMEvent(const CAMEvent&) = delete;
    CAMEvent& operator=(const CAMEvent&) = delete;

    void Set();
    void Reset();
    // TRUE when the event was set within the time-out (milliseconds; INFINITE waits forever).
    BOOL Wait(DWORD timeout = INFINITE);
    BOOL Check() { return Wait(0); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signaled = false;
    const bool m_manual;
};

// A worker thread that a controlling thread drives with requests: CallWorker posts a request and
// blocks until the worker answers it with Reply. The worker takes requests with GetRequest
// (blocking) or polls for them with CheckRequest. A worker that has ended answers nothing, so
// requests made after its end fail at once instead of waiting forever.
class CAMThread {
public:
    CAMThread() = default;
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Serialises the controlling side: thread creation, requests and closing.
    CCritSec m_AccessLock;
    // Free for the worker's own use.
    CCritSec m_WorkerLock;

    // Starts the worker running ThreadProc; FALSE when it already exists or cannot be started.
    BOOL Create();
    // Posts a request and returns the worker's reply; E_FAIL (as a DWORD) without a live worker.
    DWORD CallWorker(DWORD param);
    // Waits for the worker to end and forgets it.
    void Close();
    BOOL ThreadExists() const;

    // Worker side.
    DWORD GetRequest();
    BOOL CheckRequest(DWORD* param);
    void Reply(DWORD value);

    virtual DWORD ThreadProc() = 0;

private:
    void run();

    std::thread m_thread;
    std::mutex m_channelMutex;
    std::condition_variable m_channelCond;
    bool m_requestPending = false;
    bool m_replyReady = false;
    bool m_workerEnded = false;
    DWORD m_param = 0;
    DWORD m_returnValue = 0;
};
