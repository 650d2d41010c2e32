// GUIDs as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" text.
#include "platform/com/objbase.h"

namespace {

// Converts between GUID structures and their 38-character braced text. The exported functions
// check their arguments, then hand the work to formatGuid or parseGuid, which share the fixed
// layout of one brace, groups of 8, 4, 4, 4 and 12 digits parted by dashes, and a closing brace.
// The parsing functions fill a local GUID first, so malformed text leaves the caller's structure
// as it was.
constexpr int kGuidChars = 38;  // without the null

void formatGuid(REFGUID guid, OLECHAR* out) {
    static const char digits[] = "0123456789ABCDEF";
    int at = 0;
    auto put = [&](uint64_t value, int nibbles) {
        // Highest digit first, with leading zeros kept: 0x1F in 4 nibbles uses shifts 12, 8, 4 and
        // 0 and gives 001F.
        for (int shift = (nibbles - 1) * 4; shift >= 0; shift -= 4) out[at++] = OLECHAR(digits[(value >> shift) & 0xF]);
    };
    out[at++] = u'{';
    put(guid.Data1, 8);
    out[at++] = u'-';
    put(guid.Data2, 4);
    out[at++] = u'-';
    put(guid.Data3, 4);
    out[at++] = u'-';
    // The fourth group holds the first two bytes of Data4 and the last group the other six,
    // written in memory order.
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    out[at++] = u'-';
    for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
    out[at++] = u'}';
    out[at] = 0;
}

bool parseGuid(LPCOLESTR text, GUID& guid) {
    if (text == nullptr) return false;
    int length = 0;
    while (length <= kGuidChars && text[length] != 0) ++length;
    // The count stops at 39, so longer text is refused without being read to its end; index 37 is
    // the last of the 38 characters.
    if (length != kGuidChars || text[0] != u'{' || text[37] != u'}') return false;
    int at = 1;
    auto take = [&](int nibbles, uint64_t& value) {
        value = 0;
        for (int i = 0; i < nibbles; ++i) {
            const OLECHAR c = text[at++];
            int digit;
            if (c >= u'0' && c <= u'9') digit = c - u'0';
            else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
            else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
            else return false;
            value = (value << 4) | uint64_t(digit);
        }
        return true;
    };
    auto dash = [&] { return text[at++] == u'-'; };
    uint64_t a, b, c, d, e;
    if (!take(8, a) || !dash() || !take(4, b) || !dash() || !take(4, c) || !dash() || !take(4, d) || !dash() ||
        !take(12, e))
        return false;
    guid.Data1 = uint32_t(a);
    guid.Data2 = uint16_t(b);
    guid.Data3 = uint16_t(c);
    guid.Data4[0] = uint8_t(d >> 8);
    guid.Data4[1] = uint8_t(d);
    // The twelve digits form a 48-bit number whose top byte belongs in Data4[2]: i = 0 shifts by
    // 40, i = 5 by 0.
    for (int i = 0; i < 6; ++i) guid.Data4[2 + i] = uint8_t(e >> (8 * (5 - i)));
    return true;
}

}  // namespace

extern "C" {

int STDAPICALLTYPE StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity) {
    // The capacity counts characters including the null, so 39 is the smallest that works; nothing
    // is written below it.
    if (text == nullptr || capacity < kGuidChars + 1) return 0;
    formatGuid(guid, text);
    return kGuidChars + 1;
}

HRESULT STDAPICALLTYPE StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (text == nullptr) return E_INVALIDARG;
    *text = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
    if (*text == nullptr) return E_OUTOFMEMORY;
    formatGuid(clsid, *text);
    return S_OK;
}

HRESULT STDAPICALLTYPE StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromCLSID(iid, text); }

HRESULT STDAPICALLTYPE CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (clsid == nullptr) return E_INVALIDARG;
    if (text == nullptr) {  // a null string stands for the null class
        *clsid = GUID_NULL;
        return S_OK;
    }
    GUID parsed;
    if (!parseGuid(text, parsed)) return CO_E_CLASSSTRING;
    *clsid = parsed;
    return S_OK;
}

HRESULT STDAPICALLTYPE IIDFromString(LPCOLESTR text, LPIID iid) {
    if (iid == nullptr) return E_INVALIDARG;
    if (text == nullptr) {
        *iid = GUID_NULL;
        return S_OK;
    }
    GUID parsed;
    // Malformed text gives E_INVALIDARG here, where CLSIDFromString answers CO_E_CLASSSTRING.
    if (!parseGuid(text, parsed)) return E_INVALIDARG;
    *iid = parsed;
    return S_OK;
}

}  // extern "C"
