// UTF-8 <-> UTF-16 conversion for CP_ACP and CP_UTF8 (the narrow code page here is UTF-8).
#include "platform/kernel/kernel_internal.h"

#include <string>

using platform::kernel::failOnNoMemory;

namespace {

// Converts text between UTF-8 and UTF-16 behind the two Windows conversion calls. Each call checks
// its arguments, builds the complete result in a string and hands it to copyConverted, which
// either reports the length or fills the caller's buffer. As the copy comes last, a failed
// conversion leaves that buffer untouched. Ill-formed input becomes U+FFFD, unless the caller's
// flags ask for an error.
constexpr char32_t kReplacement = 0xFFFD;

bool validCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

// The end of a conversion: the length needed when dstLength is 0, else the converted text in dst.
template <typename Char>
int copyConverted(const std::basic_string<Char>& out, Char* dst, int dstLength) {
    if (dstLength == 0) return static_cast<int>(out.size());
    // Tested before copying, so a short buffer receives nothing rather than a cut-off text.
    if (out.size() > static_cast<size_t>(dstLength)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Adds no terminator: the output has one only if the source range included it.
    out.copy(dst, out.size());
    return static_cast<int>(out.size());
}

// Decodes one code point; returns false for an ill-formed sequence (then `length` is the number of
// bytes to skip, the maximal ill-formed subpart).
bool decodeUtf8(const unsigned char* s, size_t n, char32_t& cp, size_t& length) {
    // Reads s[0] unconditionally, so n must be at least 1; the caller's loop condition ensures
    // that.
    unsigned char c = s[0];
    if (c < 0x80) {
        cp = c;
        length = 1;
        return true;
    }
    size_t need;
    char32_t min;
    // C0 and C1 are left out because they could only encode values below 0x80, which take one
    // byte. For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives U+00E9.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte without a lead, or a byte that cannot start a sequence, is skipped
        // alone.
        length = 1;
        return false;
    }
    // Counts the bytes accepted so far, so the byte that breaks a sequence is decoded afresh. E2
    // 82 41 fails with length 2, and the next call yields 'A'.
    length = 1;
    for (size_t i = 1; i <= need; ++i) {
        // Input that ends inside a sequence is ill-formed too; the bounds test must come before
        // the read.
        if (i >= n || (s[i] & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (s[i] & 0x3F);
        // Reject overlong, surrogate and out-of-range forms as soon as the second byte shows them.
        if (i == 1) {
            if (c == 0xE0 && s[1] < 0xA0) return false;
            // ED A0 80 would be the surrogate U+D800. It fails with length 1, and the two bytes
            // left fail singly, so it becomes three replacement characters.
            if (c == 0xED && s[1] > 0x9F) return false;
            if (c == 0xF0 && s[1] < 0x90) return false;
            if (c == 0xF4 && s[1] > 0x8F) return false;
        }
        length = i + 1;
    }
    return cp >= min;
}

}  // namespace

extern "C" {

static int MultiByteToWideCharImpl(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstLength) {
    if (!validCodePage(codePage) || !src || srcLength == 0 || srcLength < -1 || dstLength < 0 ||
        (dstLength > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted and counted as well: "hi" gives 3.
    size_t n = srcLength == -1 ? std::char_traits<char>::length(src) + 1 : static_cast<size_t>(srcLength);
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    std::u16string out;
    for (size_t i = 0; i < n;) {
        char32_t cp;
        size_t length;
        if (!decodeUtf8(s + i, n - i, cp, length)) {
            if (flags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = kReplacement;
        }
        // decodeUtf8 sets length to at least 1 on failure as well, so the loop always advances.
        i += length;
        if (cp >= 0x10000) {
            // Splits the 20 bits left after the subtraction. U+1F600 leaves 0xF600: the high ten
            // bits, 0x3D, give D83D and the low ten, 0x200, give DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return copyConverted(out, dst, dstLength);
}

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstLength) {
    return failOnNoMemory([&] { return MultiByteToWideCharImpl(codePage, flags, src, srcLength, dst, dstLength); });
}

static int WideCharToMultiByteImpl(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstLength,
                               LPCSTR defaultChar, BOOL* usedDefault) {
    if (!validCodePage(codePage) || !src || srcLength == 0 || srcLength < -1 || dstLength < 0 ||
        (dstLength > 0 && !dst) || (codePage == CP_UTF8 && (defaultChar || usedDefault))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (usedDefault) *usedDefault = FALSE;
    size_t n = srcLength == -1 ? std::char_traits<char16_t>::length(src) + 1 : static_cast<size_t>(srcLength);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = src[i];
        // The bounds test keeps a high surrogate in last place from reading past the input; it
        // then falls through to the unpaired case.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
            // Reverses the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            // Steps over the low half, which would otherwise be read again as an unpaired
            // surrogate.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (flags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = kReplacement;
        }
        // The value's range picks one to four bytes, the lead taking the top bits and each later
        // byte six more. U+20AC takes three: E2 82 AC.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return copyConverted(out, dst, dstLength);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstLength,
                               LPCSTR defaultChar, BOOL* usedDefault) {
    return failOnNoMemory([&] {
        return WideCharToMultiByteImpl(codePage, flags, src, srcLength, dst, dstLength, defaultChar, usedDefault);
    });
}

}  // extern "C"
