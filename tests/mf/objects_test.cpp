// Start-up, attribute stores, media types, samples and buffers, and the Windows vtable order.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mfapi.h"
#include "tests/mf/test_cameras.h"

namespace {

// Exercises the platform's basic objects without declaring a camera: the start count, attribute
// stores, samples with their buffers, and the method tables. Values are written through one call
// and read back through another, so a mistake on either side shows. The start-up test needs a
// process in which no start is open when it begins, and it leaves none open; the other tests
// create their objects without starting the platform.
TEST(MfStartup, VersionIsCheckedAndStartsAreCounted) {
    EXPECT_EQ(MFStartup(0x10070), MF_E_BAD_STARTUP_VERSION);
    ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(MFCreateAttributes(attributes.put(), 1), S_OK);  // needs no start-up
    attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    // Releases the listed objects and then the array. If the call fails, count stays 0 and devices
    // null, so the loop is skipped and CoTaskMemFree has nothing to do.
    auto enumerate = [&] {
        IMFActivate** devices = nullptr;
        UINT32 count = 0;
        const HRESULT hr = MFEnumDeviceSources(attributes.get(), &devices, &count);
        for (UINT32 i = 0; i < count; ++i) devices[i]->Release();
        CoTaskMemFree(devices);
        return hr;
    };
    // The rejected version must not have counted as a start.
    EXPECT_EQ(enumerate(), MF_E_PLATFORM_NOT_INITIALIZED);
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    // The second start raises the count to two, so the platform has to survive the first of the
    // two shutdowns below.
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
    EXPECT_EQ(enumerate(), S_OK);
    EXPECT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(enumerate(), S_OK) << "one start is still open";
    EXPECT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(enumerate(), MF_E_PLATFORM_NOT_INITIALIZED);
    // If this took the count to -1, the next start would only bring it back to 0 and the
    // enumeration after it would fail.
    EXPECT_EQ(MFShutdown(), S_OK) << "a shutdown too many does not go below zero";
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    EXPECT_EQ(enumerate(), S_OK);
    MFShutdown();
}

TEST(MfAttributes, TypedValuesAndTheirErrors) {
    ComPtr<IMFAttributes> a;
    ASSERT_EQ(MFCreateAttributes(a.put(), 4), S_OK);
    // The keys only need to differ from one another; the numbers carry no meaning.
    const GUID k32 = mfFourccGuid(1), k64 = mfFourccGuid(2), kGuid = mfFourccGuid(3), kText = mfFourccGuid(4),
               kBlob = mfFourccGuid(5), kDouble = mfFourccGuid(6), kMissing = mfFourccGuid(7);
    ASSERT_EQ(a->SetUINT32(k32, 7), S_OK);
    ASSERT_EQ(MFSetAttributeSize(a.get(), k64, 1280, 720), S_OK);
    ASSERT_EQ(a->SetGUID(kGuid, MFVideoFormat_NV12), S_OK);
    ASSERT_EQ(a->SetString(kText, u"Caméra"), S_OK);
    const UINT8 blob[3] = {1, 2, 3};
    ASSERT_EQ(a->SetBlob(kBlob, blob, 3), S_OK);
    ASSERT_EQ(a->SetDouble(kDouble, 0.5), S_OK);

    UINT32 v32 = 0;
    UINT64 v64 = 0;
    GUID guid{};
    EXPECT_EQ(a->GetUINT32(k32, &v32), S_OK);
    EXPECT_EQ(v32, 7u);
    EXPECT_EQ(a->GetUINT64(k64, &v64), S_OK);
    EXPECT_EQ(v64, (UINT64(1280) << 32) | 720) << "width in the upper half";
    EXPECT_EQ(a->GetGUID(kGuid, &guid), S_OK);
    EXPECT_EQ(guid, MFVideoFormat_NV12);
    // A key that exists with another type gives a different error from a missing key, and no
    // conversion between integer sizes takes place.
    EXPECT_EQ(a->GetUINT32(k64, &v32), MF_E_INVALIDTYPE);
    EXPECT_EQ(a->GetUINT64(kMissing, &v64), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(a->GetGUID(kText, &guid), MF_E_INVALIDTYPE);

    LPWSTR text = nullptr;
    UINT32 length = 0;
    ASSERT_EQ(a->GetAllocatedString(kText, &text, &length), S_OK);
    EXPECT_EQ(std::u16string(text), u"Caméra");
    // The length counts characters without the terminator.
    EXPECT_EQ(length, 6u);
    CoTaskMemFree(text);
    // Six characters and a terminator need 7 places: 4 are too few, 7 fit exactly.
    WCHAR small[4];
    EXPECT_EQ(a->GetString(kText, small, 4, &length), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    WCHAR enough[7];
    EXPECT_EQ(a->GetString(kText, enough, 7, &length), S_OK);
    EXPECT_EQ(std::u16string(enough), u"Caméra");

    UINT8* copy = nullptr;
    UINT32 size = 0;
    ASSERT_EQ(a->GetAllocatedBlob(kBlob, &copy, &size), S_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(copy, blob, 3), 0);
    CoTaskMemFree(copy);

    // Every kind survives a round trip through PROPVARIANT into another store.
    ComPtr<IMFAttributes> b;
    // The size passed at creation is only a starting capacity, so a store created with 0 still
    // takes the six items.
    ASSERT_EQ(MFCreateAttributes(b.put(), 0), S_OK);
    ASSERT_EQ(a->CopyAllItems(b.get()), S_OK);
    BOOL same = FALSE;
    EXPECT_EQ(a->Compare(b.get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
    EXPECT_TRUE(same);
    b->SetUINT32(k32, 8);
    EXPECT_EQ(a->Compare(b.get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
    EXPECT_FALSE(same);
    // With the changed item gone, b is a subset of a. Matching "our items" looks only at what b
    // holds, so the item that a has in addition does not count.
    b->DeleteItem(k32);
    EXPECT_EQ(b->Compare(a.get(), MF_ATTRIBUTES_MATCH_OUR_ITEMS, &same), S_OK);
    EXPECT_TRUE(same);
    UINT32 count = 0;
    b->GetCount(&count);
    EXPECT_EQ(count, 5u);
    GUID first{};
    PROPVARIANT value;
    // A PROPVARIANT must be initialised before use and cleared afterwards, because it can own
    // memory.
    PropVariantInit(&value);
    ASSERT_EQ(a->GetItemByIndex(0, &first, &value), S_OK);
    EXPECT_EQ(first, k32) << "items keep the order they were set in";
    EXPECT_EQ(value.vt, VT_UI4);
    PropVariantClear(&value);
}

TEST(MfSamples, BuffersAndContiguousCopies) {
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(sample.put()), S_OK);
    ComPtr<IMFMediaBuffer> none;
    EXPECT_TRUE(FAILED(sample->ConvertToContiguousBuffer(none.put()))) << "a sample without buffers has none to give";
    LONGLONG time = 0;
    // A sample without a time reports an error, so it cannot be mistaken for one at time 0.
    EXPECT_FALSE(SUCCEEDED(sample->GetSampleTime(&time)));
    sample->SetSampleTime(333333);
    EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
    EXPECT_EQ(time, 333333);

    for (const char* part : {"abc", "defg"}) {
        ComPtr<IMFMediaBuffer> buffer;
        ASSERT_EQ(MFCreateMemoryBuffer(16, buffer.put()), S_OK);
        BYTE* data = nullptr;
        DWORD max = 0, current = 99;
        ASSERT_EQ(buffer->Lock(&data, &max, &current), S_OK);
        EXPECT_EQ(max, 16u);
        EXPECT_EQ(current, 0u);
        std::memcpy(data, part, std::strlen(part));
        buffer->Unlock();
        // The length may not exceed the 16 bytes allocated. Writing through the locked pointer
        // does not change it, so it has to be set explicitly, here to 3 and then to 4.
        EXPECT_EQ(buffer->SetCurrentLength(17), E_INVALIDARG);
        ASSERT_EQ(buffer->SetCurrentLength(DWORD(std::strlen(part))), S_OK);
        // The sample keeps its own reference, so the buffer outlives the local pointer.
        sample->AddBuffer(buffer.get());
    }
    DWORD total = 0;
    sample->GetTotalLength(&total);
    // 3 + 4 bytes: the sum of the lengths in use, not of the 2 x 16 allocated.
    EXPECT_EQ(total, 7u);
    ComPtr<IMFMediaBuffer> joined;
    ASSERT_EQ(sample->ConvertToContiguousBuffer(joined.put()), S_OK);
    DWORD buffers = 0;
    sample->GetBufferCount(&buffers);
    EXPECT_EQ(buffers, 1u) << "the sample now holds the one contiguous buffer";
    BYTE* data = nullptr;
    DWORD length = 0;
    // The maximum length is optional, so null is passed for it.
    ASSERT_EQ(joined->Lock(&data, nullptr, &length), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "abcdefg");
    joined->Unlock();
}

// A caller that knows only the Windows vtable: method n is the n-th pointer of the table.
template <class Function, class Interface>
Function slot(Interface* object, int index) {
    // The object's first pointer leads to its method table. The entry is called as a plain
    // function with the object as first argument, so Function must list that argument and match
    // the method's signature exactly.
    return reinterpret_cast<Function>((*reinterpret_cast<void***>(object))[index]);
}

TEST(MfVtables, MethodsSitWhereWindowsCallersLookForThem) {
    ComPtr<IMFMediaType> type;
    ASSERT_EQ(MFCreateMediaType(type.put()), S_OK);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    // 42 is no real frame size, just a value to recognise when it comes back through the table.
    type->SetUINT64(MF_MT_FRAME_SIZE, 42);
    UINT64 value = 0;
    // IMFAttributes: IUnknown 0-2, GetItem 3, ..., GetUINT64 8, ..., GetCount 30, CopyAllItems 32.
    EXPECT_EQ((slot<HRESULT (*)(void*, REFGUID, UINT64*)>(type.get(), 8)(type.get(), MF_MT_FRAME_SIZE, &value)), S_OK);
    EXPECT_EQ(value, 42u);
    UINT32 count = 0;
    EXPECT_EQ((slot<HRESULT (*)(void*, UINT32*)>(type.get(), 30)(type.get(), &count)), S_OK);  // GetCount
    EXPECT_EQ(count, 2u);
    GUID major{};
    // The inherited methods end at 32, so 33 is the first one IMFMediaType adds itself.
    EXPECT_EQ((slot<HRESULT (*)(void*, GUID*)>(type.get(), 33)(type.get(), &major)), S_OK);  // IMFMediaType::GetMajorType
    EXPECT_EQ(major, MFMediaType_Video);

    ComPtr<IMFSample> sample;
    MFCreateSample(sample.put());
    // IMFSample: SetSampleTime 36, GetBufferCount 39.
    EXPECT_EQ((slot<HRESULT (*)(void*, LONGLONG)>(sample.get(), 36)(sample.get(), 5)), S_OK);
    LONGLONG time = 0;
    sample->GetSampleTime(&time);
    EXPECT_EQ(time, 5);
    // Starts at 9 so that the 0 must have been written by the call.
    DWORD buffers = 9;
    EXPECT_EQ((slot<HRESULT (*)(void*, DWORD*)>(sample.get(), 39)(sample.get(), &buffers)), S_OK);
    EXPECT_EQ(buffers, 0u);

    ComPtr<IMFMediaBuffer> buffer;
    MFCreateMemoryBuffer(8, buffer.put());
    // IMFMediaBuffer: Lock 3, Unlock 4, GetCurrentLength 5, SetCurrentLength 6, GetMaxLength 7.
    EXPECT_EQ((slot<HRESULT (*)(void*, DWORD)>(buffer.get(), 6)(buffer.get(), 3)), S_OK);
    DWORD length = 0;
    EXPECT_EQ((slot<HRESULT (*)(void*, DWORD*)>(buffer.get(), 5)(buffer.get(), &length)), S_OK);
    EXPECT_EQ(length, 3u);
}

}  // namespace
