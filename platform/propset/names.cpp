// The stream or storage name of a property set's format id, and back.
//
// Six well-known ids have fixed names; every other id is written as \005
// followed by 26 characters: its 16 bytes as one string of 128 bits, least
// significant bit of the first byte first, two zero bits added, cut into
// groups of five bits (the first bit of a group is its least significant)
// and each group written with the alphabet a-z, 0-5, every eighth character
// (the first, the ninth, ...) a capital letter. Reading accepts either letter
// case, as element names compare without case.
#include <kvplatform/propset.h>

#include <cstring>

namespace {

struct KnownName {
    FMTID fmtid;
    const char16_t* name;
};

const FMTID kGlobalInfo = {0x56616F00, 0xC154, 0x11CE, {0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B}};
const FMTID kImageContents = {0x56616400, 0xC154, 0x11CE, {0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B}};
const FMTID kImageInfo = {0x56616500, 0xC154, 0x11CE, {0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B}};

// The user-defined set shares the Document Summary stream; the stream's name
// maps back to the Document Summary id (the first in this table).
const KnownName kKnown[] = {
    {FMTID_SummaryInformation, u"\005SummaryInformation"},
    {FMTID_DocSummaryInformation, u"\005DocumentSummaryInformation"},
    {FMTID_UserDefinedProperties, u"\005DocumentSummaryInformation"},
    {kGlobalInfo, u"\005GlobalInfo"},
    {kImageContents, u"\005ImageContents"},
    {kImageInfo, u"\005ImageInfo"},
};

constexpr char16_t kAlphabet[] = u"abcdefghijklmnopqrstuvwxyz012345";
constexpr int kDerivedLength = 26;

bool same_name(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        char16_t x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = char16_t(x + 32);
        if (y >= 'A' && y <= 'Z') y = char16_t(y + 32);
        if (x != y) return false;
        if (!x) return true;
    }
}

void fmtid_bytes(const FMTID& f, BYTE out[16]) {
    for (int i = 0; i < 4; ++i) out[i] = BYTE(f.Data1 >> (8 * i));
    out[4] = BYTE(f.Data2);
    out[5] = BYTE(f.Data2 >> 8);
    out[6] = BYTE(f.Data3);
    out[7] = BYTE(f.Data3 >> 8);
    std::memcpy(out + 8, f.Data4, 8);
}

int alphabet_index(char16_t c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '0' && c <= '5') return 26 + (c - '0');
    return -1;
}

}  // namespace

extern "C" {

HRESULT FmtIdToPropStgName(const FMTID* pfmtid, LPOLESTR oszName) {
    if (!pfmtid || !oszName) return E_INVALIDARG;
    for (const KnownName& k : kKnown) {
        if (k.fmtid == *pfmtid) {
            size_t n = 0;
            while (k.name[n]) ++n;
            std::memcpy(oszName, k.name, (n + 1) * sizeof(OLECHAR));
            return S_OK;
        }
    }
    BYTE bytes[16];
    fmtid_bytes(*pfmtid, bytes);
    oszName[0] = 5;
    for (int g = 0; g < kDerivedLength; ++g) {
        int value = 0;
        for (int b = 0; b < 5; ++b) {
            int bit = g * 5 + b;
            if (bit < 128 && (bytes[bit / 8] >> (bit % 8) & 1)) value |= 1 << b;
        }
        // Every eighth character is a capital, as the platform writes them
        // (names compare without case, so either reads back).
        char16_t c = kAlphabet[value];
        if (g % 8 == 0 && c >= 'a' && c <= 'z') c = char16_t(c - 32);
        oszName[1 + g] = c;
    }
    oszName[1 + kDerivedLength] = 0;
    return S_OK;
}

HRESULT PropStgNameToFmtId(const LPOLESTR oszName, FMTID* pfmtid) {
    if (!pfmtid) return E_INVALIDARG;
    if (!oszName) return STG_E_INVALIDNAME;
    for (const KnownName& k : kKnown) {
        if (same_name(oszName, k.name)) {
            *pfmtid = k.fmtid;
            return S_OK;
        }
    }
    size_t n = 0;
    while (n <= CCH_MAX_PROPSTG_NAME && oszName[n]) ++n;
    if (oszName[0] != 5 || n != size_t(1 + kDerivedLength)) return STG_E_INVALIDNAME;
    BYTE bytes[16] = {};
    for (int g = 0; g < kDerivedLength; ++g) {
        int value = alphabet_index(oszName[1 + g]);
        if (value < 0) return STG_E_INVALIDNAME;
        for (int b = 0; b < 5; ++b) {
            int bit = g * 5 + b;
            if (!(value >> b & 1)) continue;
            // The two bits past the 128th must be zero: such a name comes from no id.
            if (bit >= 128) return STG_E_INVALIDNAME;
            bytes[bit / 8] = BYTE(bytes[bit / 8] | 1 << (bit % 8));
        }
    }
    pfmtid->Data1 = DWORD(bytes[0]) | DWORD(bytes[1]) << 8 | DWORD(bytes[2]) << 16 | DWORD(bytes[3]) << 24;
    pfmtid->Data2 = WORD(bytes[4] | bytes[5] << 8);
    pfmtid->Data3 = WORD(bytes[6] | bytes[7] << 8);
    std::memcpy(pfmtid->Data4, bytes + 8, 8);
    return S_OK;
}

}  // extern "C"
