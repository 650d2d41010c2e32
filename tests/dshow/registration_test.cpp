// Filter mapper and system device enumerator over a registry store of the test's own.
#include "tests/dshow/dshow_fixture.h"
#include "tests/filter/filter_data.h"

#include <vector>

namespace {

// Registers filters through the filter mapper and checks the outcome from two sides: the raw
// values under the category's Instance key, read by categoryEntries, readValue and readString, and
// the monikers handed out by the system device enumerator. The fixture creates the mapper before
// each test body, and registerCamera writes the usual entry that many tests start from. The tests
// share no objects, but they count on a category that starts without entries, since they compare
// the complete list of subkeys. Registration comes first in each positive case, because an
// enumerator shows only what the registry held when it was made.
constexpr CLSID CLSID_Camera = {0x8F3D2B1C, 0x5E7A, 0x4C9D, {0xA1, 0xB2, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};
// A second class, used to show that one filter's entry survives another's registration. It also
// serves as an arbitrary GUID for connectsToFilter and for a medium.
constexpr CLSID CLSID_Other = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr char16_t kCameraName[] = u"VYX HD Webcam";

// REGFILTER2 only points at its pins, and a pin only points at its types, so both live at
// namespace scope. That lets cameraData return its structure by value without dangling pointers.
const REGPINTYPES kPinTypes = {&MEDIATYPE_Video, &GUID_NULL};
// The four flags stand in the order bRendered, bOutput, bZero, bMany. Only bOutput is set, which
// is why the decoded pin must carry REG_PINFLAG_B_OUTPUT alone.
const REGFILTERPINS kPins = {const_cast<LPWSTR>(u"Output"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1,
                             &kPinTypes};

// Version 1 data, so the pins go in cPins and rgPins. Version 2 uses cPins2 and rgPins2 of the
// same union instead.
REGFILTER2 cameraData() {
    REGFILTER2 data{};
    data.dwVersion = 1;
    data.dwMerit = MERIT_DO_NOT_USE;
    data.cPins = 1;
    data.rgPins = &kPins;
    return data;
}

const std::u16string kCategoryPath = u"CLSID\\" + guidText(CLSID_VideoInputDeviceCategory) + u"\\Instance";

// Subkey names under the video category's Instance key.
std::vector<std::u16string> categoryEntries() {
    std::vector<std::u16string> names;
    HKEY key = nullptr;
    // A category key that does not exist gives an empty list, just like a key without subkeys, so
    // callers cannot tell the two apart from the result.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kCategoryPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // In characters, terminator included. RegEnumKeyExW overwrites it with the length of the
        // name found, so it has to be set again for each subkey.
        DWORD length = 256;
        // Running out of subkeys ends the loop, and so does any other error. The order of the
        // names is the registry's, so tests that expect several entries sort them first.
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

// Returns the raw bytes of one value and puts its registry type in type. A missing entry, a
// missing value and a value above 4096 bytes all give an empty vector; if the entry itself cannot
// be opened, type keeps what the caller put there.
std::vector<BYTE> readValue(const std::u16string& entry, const char16_t* name, DWORD& type) {
    std::vector<BYTE> data(4096);
    DWORD size = DWORD(data.size());
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (kCategoryPath + u"\\" + entry).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return {};
    // size now holds the bytes really stored, so the spare part of the buffer is cut off before
    // anything decodes it.
    data.resize(size);
    return data;
}

std::u16string readString(const std::u16string& entry, const char16_t* name) {
    DWORD type = 0;
    const std::vector<BYTE> data = readValue(entry, name, type);
    // Even an empty string is stored with its two-byte terminator, so fewer than two bytes is no
    // string. The marker text keeps a missing value distinct from an empty one.
    if (type != REG_SZ || data.size() < 2) return u"<missing>";
    // Drops the terminator: the 13 characters of kCameraName are stored as 28 bytes, and 28 / 2 -
    // 1 gives 13 again.
    return std::u16string(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2 - 1);
}

class RegistrationTest : public DShowTest {
protected:
    void SetUp() override {
        DShowTest::SetUp();
        mapper_ = create<IFilterMapper2>(CLSID_FilterMapper2, IID_IFilterMapper2);
        // A fatal failure in SetUp keeps the test body from running, so the tests use mapper_
        // without checking it.
        ASSERT_TRUE(mapper_);
    }
    void TearDown() override {
        // Released before the base fixture tears down, the reverse of the order in SetUp.
        mapper_.reset();
        DShowTest::TearDown();
    }

    // What DllRegisterServer of a capture filter does with the mapper.
    HRESULT registerCamera(const char16_t* instance = kCameraName) {
        // With a null instance this aims at the entry an unnamed registration leaves under the
        // CLSID string. On a first registration there is nothing to remove and the call fails, so
        // its result is ignored.
        mapper_->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, CLSID_Camera);
        const REGFILTER2 data = cameraData();
        return mapper_->RegisterFilter(CLSID_Camera, kCameraName, nullptr, &CLSID_VideoInputDeviceCategory, instance,
                                       &data);
    }

    // Pass S_FALSE for a category without entries; the returned pointer is then null. The check is
    // an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    ComPtr<IEnumMoniker> enumerate(HRESULT expected = S_OK) {
        ComPtr<ICreateDevEnum> devices = create<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
        ComPtr<IEnumMoniker> monikers;
        EXPECT_EQ(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0), expected);
        return monikers;
    }

    // Reads one string property of a moniker. Any result other than S_OK gives an empty string, so
    // a test for a missing property passes the error it expects and ignores the text.
    static std::u16string property(IMoniker* moniker, const char16_t* name, HRESULT expected = S_OK) {
        ComPtr<IPropertyBag> bag;
        EXPECT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.putVoid()), S_OK);
        if (!bag) return {};
        VARIANT value;
        // Read takes the type in vt as the one wanted; VT_EMPTY asks for the value in whatever
        // type it has, so the VT_BSTR check below is a real one.
        VariantInit(&value);
        const HRESULT hr = bag->Read(name, &value, nullptr);
        EXPECT_EQ(hr, expected);
        if (hr != S_OK) return {};
        EXPECT_EQ(value.vt, VT_BSTR);
        // The text is copied out before VariantClear frees the BSTR.
        std::u16string text(value.bstrVal, SysStringLen(value.bstrVal));
        VariantClear(&value);
        return text;
    }

    ComPtr<IFilterMapper2> mapper_;
};

TEST_F(RegistrationTest, RegisterWritesOneCategoryEntryWithItsValues) {
    ASSERT_EQ(registerCamera(), S_OK);
    ASSERT_EQ(categoryEntries(), std::vector<std::u16string>{kCameraName});
    EXPECT_EQ(readString(kCameraName, u"FriendlyName"), kCameraName);
    EXPECT_EQ(readString(kCameraName, u"CLSID"), u"{8F3D2B1C-5E7A-4C9D-A1B2-3C4D5E6F7081}");

    DWORD type = 0;
    const auto data = filterdata::decode(readValue(kCameraName, u"FilterData", type));
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_TRUE(data) << "FilterData not in its layout";
    EXPECT_EQ(data->layoutVersion, 1u);
    EXPECT_EQ(data->version, 1u);
    EXPECT_EQ(data->merit, DWORD(MERIT_DO_NOT_USE));
    ASSERT_EQ(data->pins.size(), 1u);
    const filterdata::Pin& pin = data->pins[0];
    EXPECT_EQ(pin.flags, REG_PINFLAG_B_OUTPUT);
    EXPECT_EQ(pin.name, u"Output");
    EXPECT_EQ(pin.connectsToFilter, GUID_NULL);
    EXPECT_EQ(pin.connectsToPin, u"");
    ASSERT_EQ(pin.types.size(), 1u);
    EXPECT_EQ(pin.types[0], std::make_pair(MEDIATYPE_Video, GUID_NULL));
    EXPECT_TRUE(pin.mediums.empty());
    EXPECT_EQ(pin.category, GUID_NULL);

    // Every pin flag, a second pin with several types, and the second version's mediums and
    // category come back as they were given.
    const REGPINTYPES types[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_NV12}, {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
    const REGFILTERPINS pins[] = {kPins, {const_cast<LPWSTR>(u"In"), TRUE, FALSE, TRUE, TRUE, &CLSID_Other,
                                          const_cast<LPWSTR>(u"Out"), 2, types}};
    REGFILTER2 two = cameraData();
    two.dwMerit = MERIT_NORMAL;
    two.cPins = 2;
    two.rgPins = pins;
    ASSERT_EQ(mapper_->RegisterFilter(CLSID_Other, u"Other", nullptr, &CLSID_VideoInputDeviceCategory, u"Other", &two),
              S_OK);
    const auto other = filterdata::decode(readValue(u"Other", u"FilterData", type));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->merit, DWORD(MERIT_NORMAL));
    ASSERT_EQ(other->pins.size(), 2u);
    EXPECT_EQ(other->pins[1].flags, REG_PINFLAG_B_RENDERER | REG_PINFLAG_B_ZERO | REG_PINFLAG_B_MANY);
    EXPECT_EQ(other->pins[1].name, u"In");
    EXPECT_EQ(other->pins[1].connectsToFilter, CLSID_Other);
    EXPECT_EQ(other->pins[1].connectsToPin, u"Out");
    EXPECT_EQ(other->pins[1].types,
              (std::vector<std::pair<GUID, GUID>>{{MEDIATYPE_Video, MEDIASUBTYPE_NV12}, {MEDIATYPE_Video, MEDIASUBTYPE_YUY2}}));

    const REGPINMEDIUM medium = {CLSID_Other, 7, 9};
    const REGFILTERPINS2 pin2 = {REG_PINFLAG_B_OUTPUT, 1, 1, types, 1, &medium, &PIN_CATEGORY_CAPTURE};
    REGFILTER2 version2{};
    version2.dwVersion = 2;
    version2.dwMerit = MERIT_DO_NOT_USE;
    version2.cPins2 = 1;
    version2.rgPins2 = &pin2;
    ASSERT_EQ(mapper_->RegisterFilter(CLSID_Other, u"Second", nullptr, &CLSID_VideoInputDeviceCategory, u"Second",
                                      &version2),
              S_OK);
    const auto second = filterdata::decode(readValue(u"Second", u"FilterData", type));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->version, 2u);
    ASSERT_EQ(second->pins.size(), 1u);
    EXPECT_EQ(second->pins[0].instances, 1u);
    EXPECT_EQ(second->pins[0].types, (std::vector<std::pair<GUID, GUID>>{{MEDIATYPE_Video, MEDIASUBTYPE_NV12}}));
    ASSERT_EQ(second->pins[0].mediums.size(), 1u);
    EXPECT_EQ(second->pins[0].mediums[0], std::make_tuple(CLSID_Other, 7u, 9u));
    EXPECT_EQ(second->pins[0].category, PIN_CATEGORY_CAPTURE);
}

TEST_F(RegistrationTest, RegisteringAgainLeavesOneEntry) {
    // An older registration without an instance name sits under the CLSID string.
    const REGFILTER2 data = cameraData();
    ASSERT_EQ(mapper_->RegisterFilter(CLSID_Camera, kCameraName, nullptr, &CLSID_VideoInputDeviceCategory, nullptr,
                                      &data),
              S_OK);
    // Without an instance name the subkey is the class's CLSID text.
    EXPECT_EQ(categoryEntries(), std::vector<std::u16string>{guidText(CLSID_Camera)});
    // Another filter's entry is left alone throughout.
    ASSERT_EQ(mapper_->RegisterFilter(CLSID_Other, u"Other", nullptr, &CLSID_VideoInputDeviceCategory, u"Other", &data),
              S_OK);

    // The first call replaces the entry under the CLSID string with the named one; the second
    // writes over that same name. Neither may leave an extra entry.
    ASSERT_EQ(registerCamera(), S_OK);
    ASSERT_EQ(registerCamera(), S_OK);
    std::vector<std::u16string> entries = categoryEntries();
    // Enumeration order is not part of the check. Sorted by code unit, "Other" comes before "VYX
    // HD Webcam".
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::u16string>{u"Other", kCameraName}));
}

TEST_F(RegistrationTest, UnregisterRemovesTheNamedEntry) {
    ASSERT_EQ(registerCamera(), S_OK);
    EXPECT_EQ(mapper_->UnregisterFilter(&CLSID_VideoInputDeviceCategory, kCameraName, CLSID_Camera), S_OK);
    EXPECT_TRUE(categoryEntries().empty());
    // The entry is already gone, so a second removal reports it missing instead of succeeding
    // quietly. The same holds below for the CLSID-named entry, which never existed here.
    EXPECT_EQ(mapper_->UnregisterFilter(&CLSID_VideoInputDeviceCategory, kCameraName, CLSID_Camera),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(mapper_->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, CLSID_Camera),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// Each call has one bad argument, and the check at the end shows that none of them left an entry
// behind.
TEST_F(RegistrationTest, BadArgumentsWriteNothing) {
    REGFILTER2 data = cameraData();
    EXPECT_EQ(mapper_->RegisterFilter(CLSID_Camera, nullptr, nullptr, &CLSID_VideoInputDeviceCategory, nullptr, &data),
              E_POINTER);
    EXPECT_EQ(mapper_->RegisterFilter(CLSID_Camera, kCameraName, nullptr, &CLSID_VideoInputDeviceCategory, nullptr,
                                      nullptr),
              E_POINTER);
    // A backslash separates registry keys, so this name would mean a key b nested below a and not
    // one entry.
    EXPECT_EQ(mapper_->RegisterFilter(CLSID_Camera, kCameraName, nullptr, &CLSID_VideoInputDeviceCategory, u"a\\b",
                                      &data),
              E_INVALIDARG);
    // Changed last, because the calls above need data to be valid apart from the one argument they
    // test.
    data.dwVersion = 3;
    EXPECT_EQ(mapper_->RegisterFilter(CLSID_Camera, kCameraName, nullptr, &CLSID_VideoInputDeviceCategory, nullptr,
                                      &data),
              E_INVALIDARG);
    EXPECT_TRUE(categoryEntries().empty());
}

TEST_F(RegistrationTest, OlderMapperInterfaceCanBeCreated) {
    ComPtr<IFilterMapper> old = create<IFilterMapper>(CLSID_FilterMapper, IID_IFilterMapper);
    ASSERT_TRUE(old);
    ComPtr<IFilterMapper2> same;
    EXPECT_EQ(old->QueryInterface(IID_IFilterMapper2, same.putVoid()), S_OK);
    ComPtr<IUnknown> aggregate;
    // mapper_ stands in as a non-null outer object, which is all that is needed to ask for
    // aggregation.
    EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, reinterpret_cast<IUnknown*>(mapper_.get()), CLSCTX_INPROC_SERVER,
                               IID_IUnknown, aggregate.putVoid()),
              CLASS_E_NOAGGREGATION);
}

// An empty category answers S_FALSE with a null enumerator. S_FALSE passes SUCCEEDED, so callers
// must compare with S_OK or test the pointer. It is checked first with nothing registered, then
// after the last entry was removed.
TEST_F(RegistrationTest, EmptyCategoryHasNoEnumerator) {
    ComPtr<IEnumMoniker> monikers = enumerate(S_FALSE);
    EXPECT_FALSE(monikers);
    ASSERT_EQ(registerCamera(), S_OK);
    ASSERT_EQ(mapper_->UnregisterFilter(&CLSID_VideoInputDeviceCategory, kCameraName, CLSID_Camera), S_OK);
    EXPECT_FALSE(enumerate(S_FALSE));  // the category key is there, but no entry
}

TEST_F(RegistrationTest, EnumeratorListsEntriesWithTheirProperties) {
    ASSERT_EQ(registerCamera(), S_OK);
    const REGFILTER2 data = cameraData();
    // The null instance puts this entry under its CLSID string while the camera's has a name, so
    // both kinds of subkey are enumerated.
    ASSERT_EQ(mapper_->RegisterFilter(CLSID_Other, u"Other Camera", nullptr, &CLSID_VideoInputDeviceCategory, nullptr,
                                      &data),
              S_OK);
    ComPtr<IEnumMoniker> monikers = enumerate();
    ASSERT_TRUE(monikers);

    IMoniker* batch[3] = {};
    ULONG fetched = 0;
    // Asks for one more than exist: two monikers come back and the short batch is reported as
    // S_FALSE. The caller owns each moniker and releases it at the end of the loop body.
    ASSERT_EQ(monikers->Next(3, batch, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    std::vector<std::pair<std::u16string, std::u16string>> seen;
    for (ULONG i = 0; i < fetched; ++i) {
        seen.emplace_back(property(batch[i], u"FriendlyName"), property(batch[i], u"CLSID"));
        property(batch[i], u"NoSuchValue", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        LPOLESTR display = nullptr;
        ASSERT_EQ(batch[i]->GetDisplayName(nullptr, nullptr, &display), S_OK);
        // rfind with position 0 can only match at the start, so this tests for the prefix and
        // leaves the rest of the display name open.
        EXPECT_EQ(std::u16string(display).rfind(u"@device:sw:" + guidText(CLSID_VideoInputDeviceCategory) + u"\\", 0),
                  0u);
        CoTaskMemFree(display);
        batch[i]->Release();
    }
    // The pairs sort by friendly name first, which puts "Other Camera" before the camera whatever
    // order the enumerator used.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen[0], std::make_pair(std::u16string(u"Other Camera"), guidText(CLSID_Other)));
    EXPECT_EQ(seen[1], std::make_pair(std::u16string(kCameraName), guidText(CLSID_Camera)));

    // Skip, Reset and Clone move over the same snapshot.
    EXPECT_EQ(monikers->Next(1, batch, nullptr), S_FALSE);
    // From here the original goes to 0 and then 1, and the clone starts at 1. The clone takes the
    // second moniker and has nothing left to skip, while the original still stands at 1 and can
    // return that second moniker itself.
    ASSERT_EQ(monikers->Reset(), S_OK);
    ASSERT_EQ(monikers->Skip(1), S_OK);
    ComPtr<IEnumMoniker> clone;
    ASSERT_EQ(monikers->Clone(clone.put()), S_OK);
    ASSERT_EQ(clone->Next(1, batch, &fetched), S_OK);
    batch[0]->Release();
    EXPECT_EQ(clone->Skip(1), S_FALSE);
    ASSERT_EQ(monikers->Next(1, batch, &fetched), S_OK);  // the clone moved on its own
    batch[0]->Release();
}

TEST_F(RegistrationTest, MonikerBindsToTheRegisteredFilter) {
    // Binding needs both the class's server and the category entry; the camera further down has
    // only the entry and fails.
    registerTestSourceServer();
    const REGFILTER2 data = cameraData();
    ASSERT_EQ(mapper_->RegisterFilter(testsource::CLSID_TestSource, u"Test Source", nullptr,
                                      &CLSID_VideoInputDeviceCategory, u"Test Source", &data),
              S_OK);
    ComPtr<IEnumMoniker> monikers = enumerate();
    ASSERT_TRUE(monikers);
    ComPtr<IMoniker> moniker;
    ASSERT_EQ(monikers->Next(1, moniker.put(), nullptr), S_OK);
    EXPECT_EQ(property(moniker.get(), u"FriendlyName"), u"Test Source");

    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.putVoid()), S_OK);
    CLSID classId = GUID_NULL;
    EXPECT_EQ(filter->GetClassID(&classId), S_OK);
    EXPECT_EQ(classId, testsource::CLSID_TestSource);
    ComPtr<IPin> pin;
    EXPECT_EQ(filter->FindPin(u"Out", pin.put()), S_OK);

    // An entry whose class is not registered as a server cannot be bound.
    ASSERT_EQ(registerCamera(), S_OK);
    // A new enumerator is needed, since the first one was made before the camera was registered.
    ComPtr<IEnumMoniker> again = enumerate();
    ComPtr<IMoniker> each;
    // Counts the camera entries tried, so the test cannot pass by never meeting one in the loop.
    int unbound = 0;
    while (again->Next(1, each.put(), nullptr) == S_OK) {
        if (property(each.get(), u"FriendlyName") != kCameraName) continue;
        ComPtr<IBaseFilter> none;
        EXPECT_EQ(each->BindToObject(nullptr, nullptr, IID_IBaseFilter, none.putVoid()), REGDB_E_CLASSNOTREG);
        ++unbound;
    }
    EXPECT_EQ(unbound, 1);
}

TEST_F(RegistrationTest, StoreWithoutWriteAccessGivesAccessDeniedAndNoEntry) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the registration as another user";
    CoUninitialize();
    // Once with nothing in the store yet, once with the category already present.
    for (bool categoryExists : {false, true}) {
        SCOPED_TRACE(categoryExists ? "category present" : "empty store");
        if (categoryExists) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, kCategoryPath.c_str(), &key), ERROR_SUCCESS);
            RegCloseKey(key);
        }
        makeConfigReadOnly();
        const int status = runUnprivileged([] {
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 10;
            IFilterMapper2* mapper = nullptr;
            if (CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                 reinterpret_cast<void**>(&mapper)) != S_OK)
                return 11;
            const REGFILTER2 data = cameraData();
            const HRESULT hr =
                mapper->RegisterFilter(CLSID_Camera, kCameraName, nullptr, &CLSID_VideoInputDeviceCategory,
                                       kCameraName, &data);
            mapper->Release();
            CoUninitialize();
            return hr == E_ACCESSDENIED ? 0 : 12;
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(categoryEntries().empty());
    }
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
}

}  // namespace
