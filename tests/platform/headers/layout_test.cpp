// The C and the C++ reading of the public headers describe one binary
// layout: the same slot for every method of every interface, the same size,
// alignment and signedness for every base type, the same offset and size for
// every field; and every C call macro calls its own slot.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "layout.h"
#include "layout_lists.h"

namespace {

// The slot of a virtual method, from its member pointer (the Itanium C++ ABI
// stores one plus the byte offset of the slot in the table).
template <class Method>
size_t slot_of(Method method) {
    struct {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    } representation;
    static_assert(sizeof(method) == sizeof(representation));
    std::memcpy(&representation, &method, sizeof representation);
    EXPECT_EQ(representation.pointer & 1, 1u) << "not a virtual method";
    EXPECT_EQ(representation.adjustment, 0);
    return (representation.pointer - 1) / sizeof(void*);
}

struct Row {
    std::string kind, owner, member;
    size_t a, b, c;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.kind << " " << row.owner << (row.member.empty() ? "" : "::") << row.member << " (" << row.a
               << ", " << row.b << ", " << row.c << ")";
}

// The C++ side. A slot row's second figure is the number of slots the list
// gives the interface; that every slot below it is taken once is checked
// apart.
std::vector<Row> cxx_layout() {
    std::vector<Row> rows;
#define SLOT(I, type, name, params) rows.push_back({"slot", #I, #name, slot_of(&I::name), 0, 0});
#define SLOT0(I, type, name) SLOT(I, type, name, ())
#define INTERFACE_SLOTS(I)                                                            \
    {                                                                                 \
        size_t first = rows.size();                                                   \
        KV_##I##_SLOTS(SLOT, SLOT0, I) for (size_t i = first; i < rows.size(); ++i) { \
            rows[i].b = rows.size() - first;                                          \
        }                                                                             \
    }
    KV_LAYOUT_INTERFACES(INTERFACE_SLOTS)
#define INTEGER(T) rows.push_back({"integer", #T, "", sizeof(T), alignof(T), (T)-1 < (T)1});
    KV_LAYOUT_INTEGERS(INTEGER)
#define TYPE(T) rows.push_back({"type", #T, "", sizeof(T), alignof(T), 0});
    KV_LAYOUT_TYPES(TYPE)
#define FIELD(T, f) rows.push_back({"field", #T, #f, offsetof(T, f), sizeof(((T*)0)->f), 0});
    KV_LAYOUT_FIELDS(FIELD)
    return rows;
}

std::vector<Row> c_layout() {
    size_t count = 0;
    const kv_layout_row* table = kv_c_layout(&count);
    std::vector<Row> rows;
    for (size_t i = 0; i < count; ++i)
        rows.push_back({table[i].kind, table[i].owner, table[i].member, table[i].a, table[i].b, table[i].c});
    return rows;
}

std::string without_spaces(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
    return text;
}

TEST(HeaderLayout, CAndCxxAgreeOnEverySlotTypeAndField) {
    std::vector<Row> cxx = cxx_layout(), c = c_layout();
    ASSERT_EQ(cxx.size(), c.size());
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i], cxx[i]);
}

TEST(HeaderLayout, EachInterfaceFillsItsSlotsInOrder) {
    std::vector<Row> cxx = cxx_layout();
    std::string owner;
    size_t next = 0;
    for (const Row& row : cxx) {
        if (row.kind != "slot") continue;
        if (row.owner != owner) owner = row.owner, next = 0;
        EXPECT_EQ(row.a, next) << owner << "::" << row.member;
        ++next;
    }
}

TEST(HeaderLayout, EveryCallMacroCallsItsSlot) {
    size_t count = 0;
    const kv_call_macro* calls = kv_c_call_macros(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        std::string method = std::string(calls[i].interface_name) + "_" + calls[i].method;
        bool zero = std::string(calls[i].expected).ends_with("(p))");
        EXPECT_EQ(without_spaces(calls[i].expanded), without_spaces(calls[i].expected))
            << method << " should be defined as\n#define " << method << (zero ? "(This)" : "(This, ...)")
            << " ((This)->lpVtbl->" << calls[i].method << (zero ? "(This))" : "(This, __VA_ARGS__))");
    }
}

// The lists above name every interface of the headers, and the one header
// platform.h (which the C side includes) brings in every header.
TEST(HeaderLayout, ListsCoverEveryHeaderAndInterface) {
    std::set<std::string> listed;
#define LISTED(I) listed.insert(#I);
    KV_LAYOUT_INTERFACES(LISTED)
    std::string platform_h;
    std::set<std::string> declared, headers;
    std::regex declaration(R"(^KV_(?:ROOT_)?INTERFACE\((\w+))");
    for (const auto& entry : std::filesystem::directory_iterator(KV_HEADER_DIR)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        headers.insert(entry.path().filename().string());
        if (entry.path().filename() == "platform.h") platform_h = text.str();
        std::string line;
        while (std::getline(text, line)) {
            std::smatch match;
            if (std::regex_search(line, match, declaration)) declared.insert(match[1]);
        }
    }
    for (const std::string& name : declared) EXPECT_TRUE(listed.count(name)) << name << " is not in layout_lists.h";
    for (const std::string& name : listed) EXPECT_TRUE(declared.count(name)) << name << " is declared nowhere";
    headers.erase("platform.h");
    for (const std::string& header : headers)
        EXPECT_NE(platform_h.find("<kvplatform/" + header + ">"), std::string::npos)
            << "platform.h does not include " << header;
}

}  // namespace
