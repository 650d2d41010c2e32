// Reads back the FilterData value that the filter mapper writes for a category entry (layout, all
// little-endian: "VYXF", u32 layout version, u32 REGFILTER2 version, u32 merit, u32 pin count, then
// per pin u32 flags, u32 instances, string name, GUID connects-to filter, string connects-to pin,
// u32 type count with {GUID major, GUID minor} each, u32 medium count with {GUID, u32, u32} each,
// GUID category; a string is a u32 count of UTF-16 units, then the units).
#pragma once

#include "platform/com/winreg.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace filterdata {

struct Pin {
    uint32_t flags = 0;
    uint32_t instances = 0;
    std::u16string name;
    GUID connectsToFilter{};
    std::u16string connectsToPin;
    std::vector<std::pair<GUID, GUID>> types;  // major, minor
    std::vector<std::tuple<GUID, uint32_t, uint32_t>> mediums;
    GUID category{};
};

struct FilterData {
    uint32_t layoutVersion = 0;
    uint32_t version = 0;
    uint32_t merit = 0;
    std::vector<Pin> pins;
};

class Reader {
public:
    explicit Reader(const std::vector<BYTE>& bytes) : bytes_(bytes) {}
    bool take(void* out, size_t size) {
        if (!ok_ || bytes_.size() - at_ < size) return ok_ = false;
        std::memcpy(out, bytes_.data() + at_, size);
        at_ += size;
        return true;
    }
    uint32_t u32() {
        uint32_t v = 0;
        take(&v, sizeof v);
        return v;
    }
    GUID guid() {
        GUID g{};
        take(&g, sizeof g);
        return g;
    }
    std::u16string text() {
        const uint32_t units = u32();
        if (!ok_ || units > (bytes_.size() - at_) / 2) {
            ok_ = false;
            return {};
        }
        std::u16string s(units, u'\0');
        take(s.data(), units * 2);
        return s;
    }
    bool finished() const { return ok_ && at_ == bytes_.size(); }

private:
    const std::vector<BYTE>& bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

// The decoded value; nothing when it is malformed or has bytes left over.
inline std::optional<FilterData> decode(const std::vector<BYTE>& bytes) {
    Reader r(bytes);
    char magic[4] = {};
    if (!r.take(magic, 4) || std::memcmp(magic, "VYXF", 4) != 0) return std::nullopt;
    FilterData d;
    d.layoutVersion = r.u32();
    d.version = r.u32();
    d.merit = r.u32();
    const uint32_t pins = r.u32();
    for (uint32_t i = 0; i < pins && i < 64; ++i) {
        Pin p;
        p.flags = r.u32();
        p.instances = r.u32();
        p.name = r.text();
        p.connectsToFilter = r.guid();
        p.connectsToPin = r.text();
        const uint32_t types = r.u32();
        for (uint32_t t = 0; t < types && t < 64; ++t) {
            GUID major = r.guid();
            p.types.emplace_back(major, r.guid());
        }
        const uint32_t mediums = r.u32();
        for (uint32_t m = 0; m < mediums && m < 64; ++m) {
            GUID medium = r.guid();
            uint32_t a = r.u32();
            p.mediums.emplace_back(medium, a, r.u32());
        }
        p.category = r.guid();
        d.pins.push_back(std::move(p));
    }
    if (d.pins.size() != pins || !r.finished()) return std::nullopt;
    return d;
}

// The FilterData value of an entry of a category: HKEY_CLASSES_ROOT\CLSID\{category}\Instance\<entry>.
inline std::vector<BYTE> readFromStore(const std::u16string& categoryText, const std::u16string& entry, DWORD& type) {
    const std::u16string path = u"CLSID\\" + categoryText + u"\\Instance\\" + entry;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    std::vector<BYTE> data(4096);
    DWORD size = DWORD(data.size());
    const LSTATUS status = RegQueryValueExW(key, u"FilterData", nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return {};
    data.resize(size);
    return data;
}

}  // namespace filterdata
