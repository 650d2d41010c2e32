// The library as a COM server and a video input device, in a registry store of each test's own:
// registration (also twice), unregistration, class objects, and a store that cannot be written.
// No filter is made here, so these tests leave the frame channel alone.
#include "tests/filter/filter_data.h"
#include "tests/filter/filter_test_support.h"

#include <dlfcn.h>

using namespace filtertest;

namespace {

using EntryPoint = HRESULT (*)();
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

// The library, loaded as COM or the registration program would load it.
class Library {
public:
    Library() : handle_(dlopen(VYX_FLVCAM_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle_) dlclose(handle_);
    }
    template <class T>
    T entry(const char* name) const {
        return handle_ ? reinterpret_cast<T>(dlsym(handle_, name)) : nullptr;
    }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    void* handle_;
};

bool keyExists(const std::u16string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

int countCameras() {
    int count = 0;
    for (auto& device : listVideoDevices()) count += device.first == kFriendlyName;
    return count;
}

const std::u16string kClassKey = u"CLSID\\" + guidText(kCameraClsid);

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
    void TearDown() override {
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    TempStore store_;
};

// Registered twice, the camera is there once, under its name, with the library's current path.
TEST_F(RegistrationTest, RegisteringTwiceLeavesOneEntry) {
    ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_FLVCAM_LIBRARY), 0);
    Library library;
    auto registerServer = library.entry<EntryPoint>("DllRegisterServer");
    ASSERT_NE(registerServer, nullptr);
    EXPECT_EQ(registerServer(), S_OK);

    EXPECT_EQ(countCameras(), 1);
    EXPECT_EQ(readString(kClassKey, nullptr), kFriendlyName);
    const std::string path = std::filesystem::canonical(VYX_FLVCAM_LIBRARY).string();
    EXPECT_EQ(readString(kClassKey + u"\\InprocServer32", nullptr), std::u16string(path.begin(), path.end()));
    EXPECT_EQ(readString(kClassKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
}

// The device entry that the library's own registration wrote, read back and decoded: a merit
// that keeps it out of automatic graph building, one output pin named "Output" of any video type.
TEST_F(RegistrationTest, TheDeviceEntryCarriesTheLibrarysFilterData) {
    ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_FLVCAM_LIBRARY), 0);
    const std::u16string category = guidText(CLSID_VideoInputDeviceCategory);
    EXPECT_EQ(readString(u"CLSID\\" + category + u"\\Instance\\" + kFriendlyName, u"FriendlyName"), kFriendlyName);
    EXPECT_EQ(readString(u"CLSID\\" + category + u"\\Instance\\" + kFriendlyName, u"CLSID"), guidText(kCameraClsid));
    DWORD type = 0;
    const auto data = filterdata::decode(filterdata::readFromStore(category, kFriendlyName, type));
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    ASSERT_TRUE(data) << "no FilterData, or not in the mapper's layout";
    EXPECT_EQ(data->version, 1u);
    EXPECT_EQ(data->merit, DWORD(MERIT_DO_NOT_USE));
    ASSERT_EQ(data->pins.size(), 1u);
    const filterdata::Pin& pin = data->pins[0];
    EXPECT_EQ(pin.flags, REG_PINFLAG_B_OUTPUT);  // output only: not rendered, not zero, not many
    EXPECT_EQ(pin.instances, 0u);
    EXPECT_EQ(pin.name, u"Output");
    EXPECT_EQ(pin.connectsToFilter, GUID_NULL);
    EXPECT_EQ(pin.connectsToPin, u"");
    ASSERT_EQ(pin.types.size(), 1u);
    EXPECT_EQ(pin.types[0].first, MEDIATYPE_Video);
    EXPECT_EQ(pin.types[0].second, GUID_NULL);  // any subtype
    EXPECT_TRUE(pin.mediums.empty());
    EXPECT_EQ(pin.category, GUID_NULL);
}

// Unregistered, the class and the device are gone, and COM no longer knows the class.
TEST_F(RegistrationTest, UnregisteringRemovesClassAndDevice) {
    ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_FLVCAM_LIBRARY), 0);
    ASSERT_EQ(countCameras(), 1);
    ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_FLVCAM_LIBRARY, true), 0);

    EXPECT_FALSE(keyExists(kClassKey));
    EXPECT_EQ(countCameras(), 0);
    ComPtr<IBaseFilter> filter;
    EXPECT_EQ(CoCreateInstance(kCameraClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.putVoid()),
              REGDB_E_CLASSNOTREG);
}

TEST_F(RegistrationTest, ClassObjectOnlyForTheCameraAndTheFactoryInterfaces) {
    Library library;
    auto getClassObject = library.entry<GetClassObjectFn>("DllGetClassObject");
    auto canUnloadNow = library.entry<EntryPoint>("DllCanUnloadNow");
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);
    EXPECT_EQ(canUnloadNow(), S_OK);

    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(CLSID_FilterGraph, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(getClassObject(kCameraClsid, IID_IPersist, &object), E_NOINTERFACE);

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(kCameraClsid, IID_IClassFactory, factory.putVoid()), S_OK);
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(getClassObject(kCameraClsid, IID_IUnknown, unknown.putVoid()), S_OK);
    unknown.reset();
    EXPECT_EQ(canUnloadNow(), S_FALSE);  // a class factory lives

    // Aggregated, the filter can only be asked for its inner IUnknown.
    struct Outer : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** p) override {
            *p = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } aggregate;
    ComPtr<IBaseFilter> filter;
    EXPECT_EQ(factory->CreateInstance(&aggregate, IID_IBaseFilter, filter.putVoid()), E_NOINTERFACE);
    EXPECT_FALSE(filter);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory.reset();
    EXPECT_EQ(canUnloadNow(), S_FALSE);  // locked
    ASSERT_EQ(getClassObject(kCameraClsid, IID_IClassFactory, factory.putVoid()), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory.reset();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

// A store that cannot be written: the access error as an HRESULT, and no device entry.
TEST_F(RegistrationTest, UnwritableStoreGivesAccessDeniedAndNoDevice) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the registration as another user";
    namespace fs = std::filesystem;
    fs::create_directories(store_.home() + "/vyx/registry");
    for (auto& entry : fs::recursive_directory_iterator(store_.home()))
        fs::permissions(entry.path(), fs::perms(0755));
    fs::permissions(store_.home(), fs::perms(0755));

    Library library;
    auto registerServer = library.entry<EntryPoint>("DllRegisterServer");
    ASSERT_NE(registerServer, nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        const HRESULT hr = registerServer();
        _exit(hr == E_ACCESSDENIED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "DllRegisterServer did not return E_ACCESSDENIED";
    EXPECT_EQ(countCameras(), 0);
    EXPECT_FALSE(keyExists(kClassKey));
}

}  // namespace
