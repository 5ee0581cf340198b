// Property-set streams built byte by byte, for tests that need what our own
// writer never makes: other writers' layouts and damaged sets.
#pragma once

#include <kvplatform/propset.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

using ByteVec = std::vector<uint8_t>;

inline void le16(ByteVec& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void le32(ByteVec& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
inline void guid(ByteVec& b, const GUID& g) {
    le32(b, g.Data1);
    le16(b, g.Data2);
    le16(b, g.Data3);
    b.insert(b.end(), g.Data4, g.Data4 + 8);
}
inline void pad4(ByteVec& b) {
    while (b.size() % 4) b.push_back(0);
}

// A typed value: type, padding, then `body` padded to 4 bytes.
inline ByteVec typed(uint16_t vt, ByteVec body) {
    ByteVec b;
    le16(b, vt);
    le16(b, 0);
    b.insert(b.end(), body.begin(), body.end());
    pad4(b);
    return b;
}
inline ByteVec i2(int16_t v) {
    ByteVec b;
    le16(b, uint16_t(v));
    return typed(VT_I2, b);
}
inline ByteVec i4(int32_t v) {
    ByteVec b;
    le32(b, uint32_t(v));
    return typed(VT_I4, b);
}
inline ByteVec code_page(uint16_t cp) { return i2(int16_t(cp)); }
// A code-page string of the given bytes (the terminator is added).
inline ByteVec lpstr(const std::string& bytes) {
    ByteVec b;
    le32(b, uint32_t(bytes.size() + 1));
    b.insert(b.end(), bytes.begin(), bytes.end());
    b.push_back(0);
    return typed(VT_LPSTR, b);
}
// An ANSI dictionary of (id, name) entries.
inline ByteVec ansi_dictionary(const std::vector<std::pair<uint32_t, std::string>>& names) {
    ByteVec b;
    le32(b, uint32_t(names.size()));
    for (auto& [id, name] : names) {
        le32(b, id);
        le32(b, uint32_t(name.size() + 1));
        b.insert(b.end(), name.begin(), name.end());
        b.push_back(0);
    }
    pad4(b);
    return b;
}

struct BuiltSection {
    FMTID fmtid;
    std::vector<std::pair<uint32_t, ByteVec>> properties;  // id, the stored bytes
};

inline ByteVec build_set(const std::vector<BuiltSection>& sections, uint16_t version = 0) {
    ByteVec b;
    le16(b, 0xFFFE);
    le16(b, version);
    le32(b, 0x00020006);
    guid(b, GUID{});
    le32(b, uint32_t(sections.size()));
    std::vector<ByteVec> bodies;
    for (const BuiltSection& s : sections) {
        ByteVec body;
        le32(body, 0);
        le32(body, uint32_t(s.properties.size()));
        size_t offset = 8 + 8 * s.properties.size();
        for (auto& [id, bytes] : s.properties) {
            le32(body, id);
            le32(body, uint32_t(offset));
            offset += bytes.size();
        }
        for (auto& p : s.properties) body.insert(body.end(), p.second.begin(), p.second.end());
        pad4(body);
        uint32_t size = uint32_t(body.size());
        for (int i = 0; i < 4; ++i) body[i] = uint8_t(size >> (8 * i));
        bodies.push_back(std::move(body));
    }
    size_t offset = 28 + 20 * sections.size();
    for (size_t i = 0; i < sections.size(); ++i) {
        guid(b, sections[i].fmtid);
        le32(b, uint32_t(offset));
        offset += bodies[i].size();
    }
    for (auto& body : bodies) b.insert(b.end(), body.begin(), body.end());
    return b;
}

}  // namespace kvtest
