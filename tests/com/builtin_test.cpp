// Built-in classes of the COM runtime: a class of the test's own joins them, so this program links
// the platform's objects rather than the shared library, whose built-in class table is its own.
#include "platform/com/objbase.h"
#include "platform/com/winreg.h"
#include "tests/com/plain_unknown.h"
#include "tests/com/temp_store.h"

#include <atomic>
#include <thread>

namespace {

constexpr CLSID CLSID_TestBuiltin = {0x0C1A5E77, 0x2B8D, 0x4E31, {0x8F, 0x60, 0x1D, 0x2C, 0x3B, 0x4A, 0x59, 0x68}};

// The built-in class records how it was asked and hands out a shared object.
struct BuiltinCalls {
    std::atomic<int> count{0};
    IUnknown* outer = nullptr;
    IID riid = GUID_NULL;
};
BuiltinCalls builtinCalls;

PlainUnknown builtinObject;

HRESULT createBuiltin(IUnknown* outer, REFIID riid, void** object) {
    ++builtinCalls.count;
    builtinCalls.outer = outer;
    builtinCalls.riid = riid;
    return builtinObject.QueryInterface(riid, object);
}

const platform::com::BuiltinClass registerBuiltin(CLSID_TestBuiltin, createBuiltin);

TEST(Activation, BuiltinClassesAreCreatedWithOuterAndInterface) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_TestBuiltin, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<IUnknown*>(&builtinObject));
    EXPECT_EQ(builtinCalls.outer, nullptr);
    EXPECT_EQ(builtinCalls.riid, IID_IUnknown);
    static_cast<IUnknown*>(object)->Release();

    // The outer object and the interface reach the creation function; its failure comes back.
    PlainUnknown outer;
    EXPECT_EQ(CoCreateInstance(CLSID_TestBuiltin, &outer, CLSCTX_INPROC_SERVER, IID_IClassFactory, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(builtinCalls.outer, &outer);
    EXPECT_EQ(builtinCalls.riid, IID_IClassFactory);

    // Through the class object.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_TestBuiltin, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    const int before = builtinCalls.count;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &object), S_OK);
    EXPECT_EQ(builtinCalls.count, before + 1);
    static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(builtinObject.references, 0u);

    EXPECT_EQ(CoCreateInstance(CLSID_TestBuiltin, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(CoCreateInstance(CLSID_TestBuiltin, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

// Activation needs COM on the thread, or a multithreaded apartment in the process that the
// thread then implicitly belongs to.
TEST(Activation, NeedsAnInitialisedThread) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_TestBuiltin, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoGetClassObject(CLSID_TestBuiltin, CLSCTX_ALL, nullptr, IID_IClassFactory, &object), CO_E_NOTINITIALIZED);

    ASSERT_EQ(CoInitialize(nullptr), S_OK);  // a single-threaded apartment is the thread's own
    std::thread([] {
        void* other = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestBuiltin, nullptr, CLSCTX_ALL, IID_IUnknown, &other), CO_E_NOTINITIALIZED);
    }).join();
    CoUninitialize();

    std::atomic<bool> release{false}, ready{false};
    std::thread member([&] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ready = true;
        while (!release) std::this_thread::yield();
        CoUninitialize();
    });
    while (!ready) std::this_thread::yield();
    EXPECT_EQ(CoCreateInstance(CLSID_TestBuiltin, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    static_cast<IUnknown*>(object)->Release();
    release = true;
    member.join();
    EXPECT_EQ(CoCreateInstance(CLSID_TestBuiltin, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);

    // A member that ends without uninitialising leaves the apartment too.
    std::thread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }).join();
    EXPECT_EQ(CoCreateInstance(CLSID_TestBuiltin, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
}

// A built-in class comes before anything registered under its CLSID.
TEST_F(TempStoreTest, BuiltinClassComesBeforeRegistration) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    void* object = nullptr;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{0C1A5E77-2B8D-4E31-8F60-1D2C3B4A5968}\\InprocServer32", &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"/nowhere.so"), 24), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(CoCreateInstance(CLSID_TestBuiltin, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    static_cast<IUnknown*>(object)->Release();
    CoUninitialize();
}

}  // namespace
