// The supported code pages, the process's ANSI code page, and the tables of
// the pages converted through iconv.
//
// The ANSI code page is chosen once, at first use, from KVSTG_ACP (default
// 1252). A number that is not a supported page, or one the C library cannot
// convert, is refused with one message on standard error; CP_ACP then
// resolves to no page and every conversion on it fails. Tables are built
// under a once-flag per page and never change afterwards.
#include "text/code_page.h"
#include "text/iconv_handle.h"

#include <kvplatform/codepage.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace kv::text {

namespace {

constexpr CodePage page(UINT number, const char* name) {
    return CodePage{number, PageKind::SingleByte, name, {0, 0, 0}, {0, 0, 0}};
}

// Lead-byte ranges are those the pages define: 932 (Shift JIS) leads with
// 0x81-0x9F and 0xE0-0xFC, the Chinese and Korean pages with 0x81-0xFE.
const CodePage kPages[] = {
    CodePage{1252, PageKind::SingleByte, nullptr, {0, 0, 0}, {0, 0, 0}},
    page(437, "CP437"), page(737, "CP737"), page(775, "CP775"), page(850, "CP850"),
    page(852, "CP852"), page(855, "CP855"), page(857, "CP857"), page(858, "CP858"),
    page(860, "CP860"), page(861, "CP861"), page(862, "CP862"), page(863, "CP863"),
    page(864, "CP864"), page(865, "CP865"), page(866, "CP866"), page(869, "CP869"),
    page(874, "CP874"),
    page(1250, "CP1250"), page(1251, "CP1251"), page(1253, "CP1253"), page(1254, "CP1254"),
    page(1255, "CP1255"), page(1256, "CP1256"), page(1257, "CP1257"), page(1258, "CP1258"),
    page(10000, "MACINTOSH"), page(20866, "KOI8-R"), page(21866, "KOI8-U"),
    page(28591, "ISO-8859-1"), page(28592, "ISO-8859-2"), page(28593, "ISO-8859-3"),
    page(28594, "ISO-8859-4"), page(28595, "ISO-8859-5"), page(28596, "ISO-8859-6"),
    page(28597, "ISO-8859-7"), page(28598, "ISO-8859-8"), page(28599, "ISO-8859-9"),
    page(28603, "ISO-8859-13"), page(28605, "ISO-8859-15"),
    CodePage{932, PageKind::DoubleByte, "CP932", {0x81, 0xE0, 0}, {0x9F, 0xFC, 0}},
    CodePage{936, PageKind::DoubleByte, "CP936", {0x81, 0, 0}, {0xFE, 0, 0}},
    CodePage{949, PageKind::DoubleByte, "CP949", {0x81, 0, 0}, {0xFE, 0, 0}},
    CodePage{950, PageKind::DoubleByte, "CP950", {0x81, 0, 0}, {0xFE, 0, 0}},
    CodePage{CP_UTF8, PageKind::Utf8, "UTF-8", {0, 0, 0}, {0, 0, 0}},
};
constexpr size_t kPageCount = sizeof(kPages) / sizeof(kPages[0]);

const CodePage* lookup(UINT number) {
    for (const CodePage& p : kPages)
        if (p.number == number) return &p;
    return nullptr;
}

// ---- tables from iconv ----------------------------------------------------

using Iconv = IconvHandle;
constexpr const char* kUtf16 = kIconvUtf16;

struct BuiltTables {
    ByteTables view{};
    std::unique_ptr<char16_t[]> single{new char16_t[256]};
    std::unique_ptr<char16_t[]> pairs;
    std::unique_ptr<uint16_t[]> from_wide{new uint16_t[65536]()};
};

// One UTF-16 unit from a byte sequence, or kUndefined.
char16_t decode_one(Iconv& decoder, const BYTE* bytes, size_t size) {
    char16_t out[4];
    int n = decoder.run(bytes, size, out, sizeof(out));
    if (n != 2 || out[0] == kUndefined) return kUndefined;
    return out[0];
}

// The encoder's own choice for a unit that several sequences decode to.
uint16_t encode_one(Iconv& encoder, char16_t unit) {
    BYTE out[8];
    int n = encoder.run(&unit, sizeof(unit), out, sizeof(out));
    if (n == 1 && out[0] != 0) return out[0];
    if (n == 2) return static_cast<uint16_t>(out[0] << 8 | out[1]);
    return 0;
}

std::unique_ptr<BuiltTables> fill_tables(const CodePage& cp) {
    Iconv decoder(kUtf16, cp.iconv_name);
    Iconv encoder(cp.iconv_name, kUtf16);
    if (!decoder.ok() || !encoder.ok()) return nullptr;
    auto t = std::make_unique<BuiltTables>();
    // Units seen more than once, to settle by the encoder's choice.
    auto duplicate = std::make_unique<bool[]>(65536);

    auto record = [&](char16_t unit, uint16_t encoding) {
        if (unit == kUndefined || unit == 0) return;
        if (t->from_wide[unit] == 0)
            t->from_wide[unit] = encoding;
        else
            duplicate[unit] = true;
    };

    for (int b = 0; b < 256; ++b) {
        BYTE byte = static_cast<BYTE>(b);
        t->single[b] = (b == 0) ? 0 : cp.is_lead(byte) ? kUndefined : decode_one(decoder, &byte, 1);
        record(t->single[b], static_cast<uint16_t>(b));
    }
    if (cp.kind == PageKind::DoubleByte) {
        t->pairs.reset(new char16_t[128 * 256]);
        for (int lead = 0x80; lead < 0x100; ++lead) {
            for (int trail = 0; trail < 256; ++trail) {
                char16_t& slot = t->pairs[(lead - 0x80) * 256 + trail];
                slot = kUndefined;
                if (!cp.is_lead(static_cast<BYTE>(lead)) || trail == 0) continue;
                BYTE pair[2] = {static_cast<BYTE>(lead), static_cast<BYTE>(trail)};
                slot = decode_one(decoder, pair, 2);
                record(slot, static_cast<uint16_t>(lead << 8 | trail));
            }
        }
    }
    for (int unit = 1; unit < 65536; ++unit) {
        if (!duplicate[unit]) continue;
        uint16_t preferred = encode_one(encoder, static_cast<char16_t>(unit));
        if (preferred != 0) t->from_wide[unit] = preferred;
    }
    t->view.single = t->single.get();
    t->view.pairs = t->pairs.get();
    t->view.from_wide = t->from_wide.get();
    return t;
}

// Tables are never freed: a conversion made by another library's exit-time
// destructor must still find them.
// No exception leaves: out of memory is a page that cannot be converted.
std::unique_ptr<BuiltTables> build_tables(const CodePage& cp) noexcept {
    try {
        return fill_tables(cp);
    } catch (...) {
        return nullptr;
    }
}

struct TableSlot {
    std::once_flag once;
    BuiltTables* tables = nullptr;
};
TableSlot g_tables[kPageCount];

// ---- the ANSI code page ---------------------------------------------------

struct AnsiChoice {
    const CodePage* page = nullptr;
    UINT number = 0;
};

void print_supported_list() {
    for (size_t i = 0; i < kPageCount; ++i) std::fprintf(stderr, "%s%u", i == 0 ? "" : ", ", kPages[i].number);
}

AnsiChoice choose_ansi_page() {
    AnsiChoice choice;
    const char* value = std::getenv("KVSTG_ACP");
    if (value == nullptr || *value == 0) {
        choice.number = 1252;
        choice.page = lookup(1252);
        return choice;
    }
    UINT number = 0;
    const char* end = value + std::strlen(value);
    auto [stop, error] = std::from_chars(value, end, number);
    bool parsed = error == std::errc() && stop == end;
    const CodePage* page = parsed ? lookup(number) : nullptr;
    if (parsed) choice.number = number;
    if (page == nullptr) {
        std::fprintf(stderr,
                     "kvStg: KVSTG_ACP=\"%s\" is not a supported code page number; text conversions on the "
                     "ANSI code page will fail. Supported: ",
                     value);
        print_supported_list();
        std::fprintf(stderr, ".\n");
        return choice;
    }
    if (page->kind != PageKind::Utf8 && page->iconv_name != nullptr && page->tables() == nullptr) {
        std::fprintf(stderr,
                     "kvStg: KVSTG_ACP=%u names code page %u, which the C library's iconv cannot convert "
                     "(%s); text conversions on the ANSI code page will fail.\n",
                     number, number, page->iconv_name);
        return choice;
    }
    if (page->kind == PageKind::Utf8) {
        Iconv probe(kUtf16, "UTF-8");
        if (!probe.ok()) {
            std::fprintf(stderr,
                         "kvStg: KVSTG_ACP=65001 names UTF-8, which the C library's iconv cannot convert; text "
                         "conversions on the ANSI code page will fail.\n");
            return choice;
        }
    }
    choice.page = page;
    return choice;
}

const AnsiChoice& ansi_choice() {
    static const AnsiChoice choice = choose_ansi_page();
    return choice;
}

}  // namespace

const ByteTables* CodePage::tables() const {
    if (iconv_name == nullptr) return &cp1252_tables();
    if (kind == PageKind::Utf8) return nullptr;
    TableSlot& slot = g_tables[this - kPages];
    std::call_once(slot.once, [&] { slot.tables = build_tables(*this).release(); });
    return slot.tables != nullptr ? &slot.tables->view : nullptr;
}

const CodePage* find_code_page(UINT number) {
    if (number == CP_ACP || number == CP_OEMCP || number == CP_THREAD_ACP) return ansi_choice().page;
    return lookup(number);
}

}  // namespace kv::text

extern "C" {

KVAPI UINT GetACP(void) { return kv::text::ansi_choice().number; }

}  // extern "C"
