// Header parsing and serializing. The fixed fields are checked here; counts
// and sector indexes are checked against the file by the pager.
#include "docfile/format.h"

namespace kvcfb {

bool has_signature(const uint8_t* raw, size_t n) {
    return n >= 8 && std::memcmp(raw, kSignature, 8) == 0;
}

HRESULT parse_header(const uint8_t* raw, Header& h) {
    if (!has_signature(raw, 8)) return STG_E_INVALIDHEADER;
    h.clsid = get_guid(raw + 8);
    h.minor_version = get16(raw + 24);
    h.major_version = get16(raw + 26);
    if (get16(raw + 28) != 0xFFFE) return STG_E_INVALIDHEADER;
    h.sector_shift = get16(raw + 30);
    if (h.major_version == 3) {
        if (h.sector_shift != 9) return STG_E_INVALIDHEADER;
    } else if (h.major_version == 4) {
        if (h.sector_shift != 12) return STG_E_INVALIDHEADER;
    } else {
        return STG_E_INVALIDHEADER;
    }
    if (get16(raw + 32) != 6) return STG_E_INVALIDHEADER;
    h.num_dir_sectors = get32(raw + 40);
    h.num_fat_sectors = get32(raw + 44);
    h.first_dir_sector = get32(raw + 48);
    h.transaction_signature = get32(raw + 52);
    if (get32(raw + 56) != kMiniCutoff) return STG_E_INVALIDHEADER;
    h.first_minifat_sector = get32(raw + 60);
    h.num_minifat_sectors = get32(raw + 64);
    h.first_difat_sector = get32(raw + 68);
    h.num_difat_sectors = get32(raw + 72);
    for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) h.difat[i] = get32(raw + 76 + 4 * i);
    return S_OK;
}

void serialize_header(const Header& h, uint8_t* raw) {
    std::memset(raw, 0, kHeaderBytes);
    std::memcpy(raw, kSignature, 8);
    put_guid(raw + 8, h.clsid);
    put16(raw + 24, 0x003E);
    put16(raw + 26, h.major_version);
    put16(raw + 28, 0xFFFE);
    put16(raw + 30, h.sector_shift);
    put16(raw + 32, 6);
    put32(raw + 40, h.major_version == 3 ? 0 : h.num_dir_sectors);
    put32(raw + 44, h.num_fat_sectors);
    put32(raw + 48, h.first_dir_sector);
    put32(raw + 52, h.transaction_signature);
    put32(raw + 56, kMiniCutoff);
    put32(raw + 60, h.first_minifat_sector);
    put32(raw + 64, h.num_minifat_sectors);
    put32(raw + 68, h.first_difat_sector);
    put32(raw + 72, h.num_difat_sectors);
    for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) put32(raw + 76 + 4 * i, h.difat[i]);
}

}  // namespace kvcfb
