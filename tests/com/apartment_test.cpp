/*
 * Checks the apartment model and initialisation count that COM keeps for each thread, judged by
 * the results of CoInitialize and CoInitializeEx. Most cases are data: run turns a Call into the
 * API call, and each Sequence is played from its first step to its last on a new thread, which
 * starts uninitialised. Every S_OK or S_FALSE must be paired with one CoUninitialize, while a
 * refused call must not be.
 */
#include "platform/com/objbase.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

enum class Call { InitSta, InitMta, InitDefault, Uninit };

struct Step {
    Call call;
    HRESULT expected;  // ignored for Uninit
};

// CoUninitialize returns nothing, so S_OK stands in for it and the caller does not compare it.
HRESULT run(Call call) {
    switch (call) {
        case Call::InitSta: return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        case Call::InitMta: return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        case Call::InitDefault: return CoInitialize(nullptr);
        case Call::Uninit: CoUninitialize(); return S_OK;
    }
    return E_FAIL;
}

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

// Each sequence runs on a fresh thread and ends with the thread's count balanced.
const std::vector<Sequence> kSequences = {
    {"first then same model", {{Call::InitMta, S_OK}, {Call::InitMta, S_FALSE}, {Call::Uninit, 0}, {Call::Uninit, 0}}},
    {"CoInitialize is single-threaded",
     {{Call::InitDefault, S_OK}, {Call::InitSta, S_FALSE}, {Call::InitMta, RPC_E_CHANGED_MODE}, {Call::Uninit, 0},
      {Call::Uninit, 0}}},
    {"changed mode is not counted",
     {{Call::InitSta, S_OK}, {Call::InitMta, RPC_E_CHANGED_MODE}, {Call::Uninit, 0}, {Call::InitMta, S_OK},
      {Call::Uninit, 0}}},
    {"balanced count frees the model",
     {{Call::InitMta, S_OK}, {Call::InitMta, S_FALSE}, {Call::InitMta, S_FALSE}, {Call::Uninit, 0}, {Call::Uninit, 0},
      {Call::InitSta, RPC_E_CHANGED_MODE}, {Call::Uninit, 0}, {Call::InitSta, S_OK}, {Call::Uninit, 0}}},
    {"extra uninitialise is harmless", {{Call::Uninit, 0}, {Call::InitSta, S_OK}, {Call::Uninit, 0}, {Call::Uninit, 0},
                                        {Call::InitMta, S_OK}, {Call::Uninit, 0}}},
};

// In the fourth sequence three initialisations less two leave a count of 1, so the other model is
// still refused; one more CoUninitialize reaches 0 and the same request gets S_OK.
TEST(Apartment, BookkeepingFollowsWindows) {
    for (const Sequence& sequence : kSequences) {
        std::thread([&] {
            for (size_t i = 0; i < sequence.steps.size(); ++i) {
                const Step& step = sequence.steps[i];
                const HRESULT hr = run(step.call);
                if (step.call != Call::Uninit) {
                    EXPECT_EQ(hr, step.expected) << sequence.name << ", step " << i;
                }
            }
        }).join();
    }
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_SPEED_OVER_MEMORY), S_FALSE);
        // Without the COINIT_APARTMENTTHREADED bit the flags ask for the multithreaded model,
        // whatever else they contain.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_DISABLE_OLE1DDE), RPC_E_CHANGED_MODE);
        // The reserved pointer must be null. This failure and the one above add nothing to the
        // count, so two calls of CoUninitialize balance it.
        EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_APARTMENTTHREADED), E_INVALIDARG);
        CoUninitialize();
        CoUninitialize();
    }).join();
}

// Threads keep their own apartments: one thread's model and count never affect another's.
TEST(Apartment, EachThreadHasItsOwn) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // Starting from E_FAIL, a step that did not run cannot pass for a success.
    std::vector<HRESULT> results(3, E_FAIL);
    std::thread worker([&] {
        results[0] = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        results[1] = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoUninitialize();
        CoUninitialize();
        // The worker's count is back at 0, so it may choose the other model.
        results[2] = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        CoUninitialize();
    });
    worker.join();
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_FALSE, S_OK}));
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);  // the main thread's count went on
    CoUninitialize();
    CoUninitialize();
}

}  // namespace
