/*
 * Exercises GUID text conversion, BSTRs, VARIANTs, PROPVARIANTs and task memory against fixed
 * expected results. The tests share no state: a test makes a value, checks what the call produced,
 * then gives it back through the matching call, so SysAllocString pairs with SysFreeString and
 * CoTaskMemAlloc with CoTaskMemFree. Where a variant holds an interface pointer, its ownership is
 * followed through the reference count of a Counted object.
 */
#include "platform/com/objbase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lives on the test's stack, so Release only lowers the count and never deletes; the count can
// still be read at zero. It starts at 1, the reference a test hands over to a variant.
struct Counted : IUnknown {
    ULONG references = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
};

TEST(GuidStrings, RoundTrip) {
    struct Case {
        GUID guid;
        const char16_t* text;
    };
    // The third entry has different bytes throughout, so a swapped field or byte would show: A1 B2
    // form the fourth group and the other six bytes the last. It is used again by index after the
    // loop, so its position matters.
    const std::vector<Case> cases = {
        {IID_IClassFactory, u"{00000001-0000-0000-C000-000000000046}"},
        {GUID_NULL, u"{00000000-0000-0000-0000-000000000000}"},
        {{0x8F3D2B1C, 0x5E7A, 0x4C9D, {0xA1, 0xB2, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}},
         u"{8F3D2B1C-5E7A-4C9D-A1B2-3C4D5E6F7081}"},
        {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    };
    for (const Case& c : cases) {
        // 32 digits, 4 hyphens and 2 braces make 38 characters, and the terminator makes 39. The
        // returned count includes that terminator.
        OLECHAR buffer[39];
        EXPECT_EQ(StringFromGUID2(c.guid, buffer, 39), 39);
        EXPECT_EQ(std::u16string(buffer), c.text);
        LPOLESTR allocated = nullptr;
        // Stops the test on failure because the next line reads through the pointer. The string
        // belongs to the caller and is freed before the pointer is reused.
        ASSERT_EQ(StringFromCLSID(c.guid, &allocated), S_OK);
        EXPECT_EQ(std::u16string(allocated), c.text);
        CoTaskMemFree(allocated);
        ASSERT_EQ(StringFromIID(c.guid, &allocated), S_OK);
        EXPECT_EQ(std::u16string(allocated), c.text);
        CoTaskMemFree(allocated);
        CLSID parsed{};
        EXPECT_EQ(CLSIDFromString(c.text, &parsed), S_OK);
        EXPECT_EQ(parsed, c.guid);
        IID iid{};
        EXPECT_EQ(IIDFromString(c.text, &iid), S_OK);
        EXPECT_EQ(iid, c.guid);
    }
    CLSID parsed{};
    EXPECT_EQ(CLSIDFromString(u"{8f3d2b1c-5e7a-4c9d-a1b2-3c4d5e6f7081}", &parsed), S_OK);  // lower case accepted
    EXPECT_EQ(parsed, cases[2].guid);
    // One character short of the 39 needed, which gives 0 instead of a cut-off string.
    OLECHAR small[38];
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, small, 38), 0);
}

TEST(GuidStrings, MalformedTextIsRefused) {
    // The last entry drops the final hyphen but adds a digit, so it still has 38 characters and a
    // length check alone would let it through.
    const std::vector<const char16_t*> malformed = {
        u"",
        u"8F3D2B1C-5E7A-4C9D-A1B2-3C4D5E6F7081",
        u"{8F3D2B1C-5E7A-4C9D-A1B2-3C4D5E6F708}",
        u"{8F3D2B1C-5E7A-4C9D-A1B2-3C4D5E6F70811}",
        u"{8F3D2B1C-5E7A-4C9D-A1B2-3C4D5E6F708G}",
        u"{8F3D2B1C+5E7A-4C9D-A1B2-3C4D5E6F7081}",
        u"{8F3D2B1C-5E7A-4C9D-A1B23C4D5E6F70812}",
    };
    for (const char16_t* text : malformed) {
        // Starts as a non-null GUID so that the check below can tell an untouched output from a
        // zeroed one.
        CLSID clsid = IID_IUnknown;
        EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING) << std::string(text, text + std::char_traits<char16_t>::length(text));
        EXPECT_EQ(clsid, IID_IUnknown);
        IID iid{};
        EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG);
    }
}

TEST(Bstr, LengthPrefixedAndNullTerminated) {
    BSTR text = SysAllocString(u"camera");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 6u);
    EXPECT_EQ(text[6], 0);
    UINT bytes = 0;
    // The four bytes before the text hold its length in bytes without the terminator: 6 characters
    // of 2 bytes give 12.
    std::memcpy(&bytes, reinterpret_cast<char*>(text) - 4, 4);
    EXPECT_EQ(bytes, 12u);
    // The explicit length carries the text past its inner null, where SysAllocString would stop.
    BSTR embedded = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(embedded), 3u);
    EXPECT_EQ(embedded[2], u'b');
    BSTR blank = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(blank), 4u);
    EXPECT_EQ(blank[4], 0);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    SysFreeString(text);
    SysFreeString(embedded);
    SysFreeString(blank);
}

TEST(Variant, CopyAndClearOwnTheirContents) {
    VARIANT source;
    VariantInit(&source);
    EXPECT_EQ(source.vt, VT_EMPTY);
    source.vt = VT_BSTR;
    source.bstrVal = SysAllocString(u"VYX HD Webcam");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, source.bstrVal);  // a copy of its own
    EXPECT_EQ(std::u16string(copy.bstrVal), u"VYX HD Webcam");
    // Frees the source's string; the copy must stay readable afterwards.
    EXPECT_EQ(VariantClear(&source), S_OK);
    EXPECT_EQ(source.vt, VT_EMPTY);
    EXPECT_EQ(std::u16string(copy.bstrVal), u"VYX HD Webcam");

    Counted object;
    source.vt = VT_UNKNOWN;
    // Stored without AddRef, so the variant takes over the initial reference. The count goes from
    // 1 to 2 on the copy, then to 1 and 0 as the two variants are cleared.
    source.punkVal = &object;
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);  // clears the BSTR copy first
    EXPECT_EQ(object.references, 2u);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(VariantClear(&source), S_OK);
    EXPECT_EQ(object.references, 0u);

    source.vt = VT_I4;
    source.lVal = -5;
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(copy.lVal, -5);
    source.vt = VARTYPE(VT_ARRAY | VT_I4);
    EXPECT_EQ(VariantCopy(&copy, &source), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(&source), DISP_E_BADVARTYPE);
}

TEST(PropVariant, ClearFreesWhatTheValueOwns) {
    Counted object;
    PROPVARIANT value;
    PropVariantInit(&value);
    EXPECT_EQ(PropVariantClear(&value), S_OK);

    const std::u16string name = u"Speakers";
    value.vt = VT_LPWSTR;
    // Must come from CoTaskMemAlloc because PropVariantClear frees it. Eight characters and the
    // terminator take 18 bytes.
    value.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(WCHAR)));
    std::memcpy(value.pwszVal, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    EXPECT_EQ(PropVariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(value.pwszVal, nullptr);

    // The type is set anew before each clear, since a clear resets it to VT_EMPTY. These bytes
    // stay unset because they are only freed.
    value.vt = VT_LPSTR;
    value.pszVal = static_cast<LPSTR>(CoTaskMemAlloc(4));
    EXPECT_EQ(PropVariantClear(&value), S_OK);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(u"x");
    EXPECT_EQ(PropVariantClear(&value), S_OK);
    value.vt = VT_CLSID;
    value.puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
    EXPECT_EQ(PropVariantClear(&value), S_OK);
    value.vt = VT_UNKNOWN;
    value.punkVal = &object;
    EXPECT_EQ(PropVariantClear(&value), S_OK);
    EXPECT_EQ(object.references, 0u);
    value.vt = VT_UI4;
    value.ulVal = 9;
    EXPECT_EQ(PropVariantClear(&value), S_OK);
    // Values that own nothing are zeroed too, here from 9 to 0.
    EXPECT_EQ(value.ulVal, 0u);

    value.vt = VARTYPE(VT_VECTOR | VT_LPWSTR);  // not understood: left as it is
    EXPECT_EQ(PropVariantClear(&value), STG_E_INVALIDPARAMETER);
    EXPECT_EQ(value.vt, VT_VECTOR | VT_LPWSTR);
    EXPECT_EQ(PropVariantClear(nullptr), S_OK);
}

TEST(TaskMemory, AllocateGrowAndFree) {
    auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(16));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 16);
    // The block may move, so the old pointer is replaced. Index 15 is the last byte filled before
    // growing.
    block = static_cast<unsigned char*>(CoTaskMemRealloc(block, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[15], 0x5A);
    CoTaskMemFree(block);
    CoTaskMemFree(nullptr);
    // A zero-byte request still yields a real pointer that has to be freed.
    void* empty = CoTaskMemAlloc(0);
    EXPECT_NE(empty, nullptr);
    CoTaskMemFree(empty);
}

}  // namespace
