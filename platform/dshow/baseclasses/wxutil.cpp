/*
 * Implements events and a command channel between threads on top of the standard mutex and
 * condition variable. A request travels from CallWorker through m_param to the worker, and Reply
 * sends m_returnValue back. The request stays pending until it is answered. The flags are guarded
 * by m_channelMutex, while m_AccessLock admits one controlling call at a time.
 */
#include "platform/dshow/baseclasses/wxutil.h"

#include <chrono>
#include <system_error>

void CAMEvent::Set() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Changed under the mutex so that a waiter cannot miss it between testing the flag and
        // going to sleep. Two calls before a wait count as one.
        m_signaled = true;
    }
    if (m_manual)
        m_cond.notify_all();
    else
        m_cond.notify_one();
}

void CAMEvent::Reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_signaled = false;
}

BOOL CAMEvent::Wait(DWORD timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto signaled = [this] { return m_signaled; };
    if (timeout == INFINITE)
        m_cond.wait(lock, signaled);
    else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeout), signaled))
        return FALSE;
    // Cleared under the same lock that saw it set, so one Set releases one waiter.
    if (!m_manual)
        m_signaled = false;
    return TRUE;
}

// Joins without asking the worker to end; that must have been arranged beforehand.
CAMThread::~CAMThread() { Close(); }

BOOL CAMThread::Create() {
    CAutoLock lock(&m_AccessLock);
    // A worker that has ended still counts as existing until Close joins it.
    if (ThreadExists())
        return FALSE;
    {
        std::lock_guard<std::mutex> guard(m_channelMutex);
        m_requestPending = false;
        m_replyReady = false;
        m_workerEnded = false;
    }
    try {
        m_thread = std::thread(&CAMThread::run, this);
    } catch (const std::system_error&) {
        return FALSE;
    }
    return TRUE;
}

void CAMThread::run() {
    ThreadProc();
    std::lock_guard<std::mutex> guard(m_channelMutex);
    // Wakes a CallWorker whose request will never be answered.
    m_workerEnded = true;
    m_requestPending = false;
    m_channelCond.notify_all();
}

DWORD CAMThread::CallWorker(DWORD param) {
    // Held until the reply arrives, so the worker must not call this itself.
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists())
        return static_cast<DWORD>(E_FAIL);
    std::unique_lock<std::mutex> channel(m_channelMutex);
    if (m_workerEnded)
        return static_cast<DWORD>(E_FAIL);
    m_param = param;
    m_replyReady = false;
    m_requestPending = true;
    m_channelCond.notify_all();
    m_channelCond.wait(channel, [this] { return m_replyReady || m_workerEnded; });
    if (!m_replyReady)
        return static_cast<DWORD>(E_FAIL);
    m_replyReady = false;
    return m_returnValue;
}

void CAMThread::Close() {
    CAutoLock lock(&m_AccessLock);
    if (m_thread.joinable())
        m_thread.join();
}

BOOL CAMThread::ThreadExists() const { return m_thread.joinable() ? TRUE : FALSE; }

DWORD CAMThread::GetRequest() {
    std::unique_lock<std::mutex> channel(m_channelMutex);
    m_channelCond.wait(channel, [this] { return m_requestPending; });
    return m_param;
}

BOOL CAMThread::CheckRequest(DWORD* param) {
    std::lock_guard<std::mutex> guard(m_channelMutex);
    if (!m_requestPending)
        return FALSE;
    if (param)
        *param = m_param;
    return TRUE;
}

void CAMThread::Reply(DWORD value) {
    std::lock_guard<std::mutex> guard(m_channelMutex);
    m_returnValue = value;
    m_requestPending = false;
    m_replyReady = true;
    m_channelCond.notify_all();
}
