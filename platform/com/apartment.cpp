// Per-thread apartment bookkeeping. There is no marshalling here: an apartment is a count of
// successful initialisations and the model the thread chose first.
#include "platform/com/objbase.h"
#include "platform/com/runtime.h"

#include <atomic>

namespace {

// Threads that joined the multithreaded apartment; while there is one, every other thread of the
// process is implicitly in it as well (as on Windows).
std::atomic<long> multithreadedMembers{0};

struct ThreadApartment {
    unsigned count = 0;
    bool singleThreaded = false;
    // A thread that ends without uninitialising leaves the multithreaded apartment all the same.
    ~ThreadApartment() {
        if (count > 0 && !singleThreaded) multithreadedMembers.fetch_sub(1, std::memory_order_acq_rel);
    }
};

thread_local ThreadApartment apartment;

}  // namespace

namespace platform::com::detail {

bool threadCanUseCom() { return apartment.count > 0 || multithreadedMembers.load(std::memory_order_acquire) > 0; }

}  // namespace platform::com::detail

extern "C" {

HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID reserved, DWORD coInit) {
    if (reserved != nullptr) return E_INVALIDARG;
    const bool singleThreaded = (coInit & COINIT_APARTMENTTHREADED) != 0;
    if (apartment.count == 0) {
        apartment.count = 1;
        apartment.singleThreaded = singleThreaded;
        if (!singleThreaded) multithreadedMembers.fetch_add(1, std::memory_order_acq_rel);
        return S_OK;
    }
    if (apartment.singleThreaded != singleThreaded) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
}

HRESULT STDAPICALLTYPE CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void STDAPICALLTYPE CoUninitialize() {
    if (apartment.count == 0) return;  // unbalanced call: nothing to undo
    if (--apartment.count == 0 && !apartment.singleThreaded)
        multithreadedMembers.fetch_sub(1, std::memory_order_acq_rel);
}

}  // extern "C"
