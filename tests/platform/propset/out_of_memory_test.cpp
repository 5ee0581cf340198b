// Running out of memory anywhere in a session on a property set, direct and
// transacted. The session runs again and again with allocations failing
// from the n-th on, for every n until it runs through: each call answers
// success or an out-of-memory code (no exception leaves the platform), a
// request that fails changes nothing, and once memory is back the set holds
// exactly what the requests that succeeded wrote (a transacted set: what its
// last Commit wrote). Where only the n-th allocation fails, a Create that
// fails leaves no element behind at all.
#include "platform/alloc_failure.h"
#include "propset_util.h"

#include <map>

using namespace kvtest;

namespace {

bool out_of_memory(HRESULT hr) { return hr == STG_E_INSUFFICIENTMEMORY || hr == E_OUTOFMEMORY; }

// How far the session got: the requests that succeeded, in order. (The
// session allocates nothing of its own while allocations fail.)
struct Model {
    bool created = false, named = false, written = false, deleted = false, unnamed = false, committed = false;
};

struct Session {
    Ptr<IPropertySetStorage> pss;
    Ptr<IPropertyStorage> ps;
    const char* bad_step = nullptr;
    HRESULT bad_hr = S_OK;

    // False when the step failed (for want of memory, else noted as bad).
    bool ok(const char* step, HRESULT hr) {
        if (SUCCEEDED(hr)) return true;
        if (!out_of_memory(hr) && !bad_step) {
            bad_step = step;
            bad_hr = hr;
        }
        return false;
    }
};

bool run(IStorage* root, DWORD mode, Session& s, Model& m) {
    if (!s.ok("query", root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(s.pss.put()))))
        return false;
    if (!s.ok("create",
              s.pss->Create(FMTID_UserDefinedProperties, nullptr, PROPSETFLAG_ANSI, kCreate | mode, s.ps.put())))
        return false;
    m.created = true;
    PROPID ids[2] = {3, 4};
    LPOLESTR names[2] = {const_cast<LPOLESTR>(u"Alpha"), const_cast<LPOLESTR>(u"Beta")};
    if (!s.ok("names", s.ps->WritePropertyNames(2, ids, names))) return false;
    m.named = true;
    PROPSPEC specs[3] = {by_id(3), by_id(4), by_name(u"Gamma")};
    PROPVARIANT values[3];
    for (auto& v : values) PropVariantInit(&v);
    values[0].vt = VT_LPSTR;
    values[0].pszVal = const_cast<char*>("one");
    values[1].vt = VT_I4;
    values[1].lVal = 2;
    values[2].vt = VT_LPSTR;
    values[2].pszVal = const_cast<char*>("three");
    if (!s.ok("write", s.ps->WriteMultiple(3, specs, values, 10))) return false;
    m.written = true;
    if (!s.ok("delete", s.ps->DeleteMultiple(1, &specs[1]))) return false;
    m.deleted = true;
    PROPVARIANT back[3];
    if (!s.ok("read", s.ps->ReadMultiple(3, specs, back))) return false;
    FreePropVariantArray(3, back);
    LPOLESTR got[2];
    if (!s.ok("read names", s.ps->ReadPropertyNames(2, ids, got))) return false;
    CoTaskMemFree(got[0]);
    CoTaskMemFree(got[1]);
    Ptr<IEnumSTATPROPSTG> en;
    if (!s.ok("enum", s.ps->Enum(en.put()))) return false;
    STATPROPSTG st;
    HRESULT hr;
    while ((hr = en->Next(1, &st, nullptr)) == S_OK) CoTaskMemFree(st.lpwstrName);
    if (!s.ok("next", hr)) return false;
    if (!s.ok("delete name", s.ps->DeletePropertyNames(1, &ids[1]))) return false;
    m.unnamed = true;
    if (!s.ok("commit", s.ps->Commit(STGC_DEFAULT))) return false;
    m.committed = true;
    return true;
}

std::vector<std::u16string> names_of(IStorage* root) {
    std::vector<std::u16string> out;
    Ptr<IEnumSTATSTG> e;
    EXPECT_EQ(root->EnumElements(0, nullptr, 0, e.put()), S_OK);
    STATSTG st;
    while (e && e->Next(1, &st, nullptr) == S_OK) {
        out.push_back(st.pwcsName);
        CoTaskMemFree(st.pwcsName);
    }
    return out;
}

void expect_model(IStorage* root, Model m, bool transacted, bool passing, long n) {
    Ptr<IPropertyStorage> ps;
    HRESULT hr = property_sets(root)->Open(FMTID_UserDefinedProperties, kRW, ps.put());
    if (!m.created) {
        // A creation that failed leaves nothing behind. Only where memory
        // stays short may the new stream stay too, when even emptying and
        // taking it away runs out of memory: then it is no set, or a damaged
        // one.
        if (passing) {
            EXPECT_EQ(hr, STG_E_FILENOTFOUND) << n;
            EXPECT_EQ(names_of(root), std::vector<std::u16string>{}) << n;
        } else {
            EXPECT_TRUE(hr == STG_E_FILENOTFOUND || hr == STG_E_INVALIDHEADER) << n << " " << std::hex << unsigned(hr);
        }
        return;
    }
    // A transacted set shows what was committed: the new set alone, or all.
    if (transacted && !m.committed) m = Model{true};
    ASSERT_EQ(hr, S_OK) << n;
    std::map<PROPID, std::string> texts;
    std::map<PROPID, LONG> numbers;
    std::map<PROPID, std::u16string> names;
    if (m.named) names = {{3, u"Alpha"}, {4, u"Beta"}};
    if (m.written) {
        texts = {{3, "one"}, {10, "three"}};
        numbers = {{4, 2}};
        names[10] = u"Gamma";
    }
    if (m.deleted) numbers.erase(4);
    if (m.unnamed) names.erase(4);
    for (PROPID id : {PROPID(3), PROPID(4), PROPID(10)}) {
        PROPSPEC s = by_id(id);
        Pv v;
        ASSERT_TRUE(SUCCEEDED(ps->ReadMultiple(1, &s, &v))) << n;
        if (texts.count(id)) {
            ASSERT_EQ(v.v.vt, VT_LPSTR) << n << " " << id;
            EXPECT_EQ(std::string(v.v.pszVal), texts.at(id)) << n;
        } else if (numbers.count(id)) {
            ASSERT_EQ(v.v.vt, VT_I4) << n << " " << id;
            EXPECT_EQ(v.v.lVal, numbers.at(id)) << n;
        } else {
            EXPECT_EQ(v.v.vt, VT_EMPTY) << n << " " << id;
        }
        LPOLESTR name = nullptr;
        ps->ReadPropertyNames(1, &id, &name);
        if (names.count(id)) {
            ASSERT_NE(name, nullptr) << n << " " << id;
            EXPECT_EQ(std::u16string(name), names.at(id)) << n;
        } else {
            EXPECT_EQ(name, nullptr) << n << " " << id;
        }
        CoTaskMemFree(name);
    }
}

struct Shortage {
    bool transacted, passing;
};

class PropertySetOutOfMemory : public ::testing::TestWithParam<Shortage> {};

TEST_P(PropertySetOutOfMemory, EveryAllocationOfASessionMayFail) {
    const bool transacted = GetParam().transacted, passing = GetParam().passing;
    long n = 0;
    for (;; ++n) {
        Ptr<IStorage> root = memory_storage();
        Session s;
        Model m;
        bool done, failed;
        {
            AllocationFailureScope fail(n, passing ? 1 : -1);
            done = run(root.get(), transacted ? STGM_TRANSACTED : 0, s, m);
            failed = AllocationFailed();
        }
        ASSERT_EQ(s.bad_step, nullptr) << "at allocation " << n << ": " << s.bad_step << " answered 0x" << std::hex
                                       << unsigned(s.bad_hr);
        // Memory is back: the session's objects go, and the set holds what
        // the requests that succeeded wrote.
        s.ps.reset();
        s.pss.reset();
        expect_model(root.get(), m, transacted, passing, n);
        if (done && !failed) break;
        ASSERT_LT(n, 100000) << "the session never ran through";
    }
    EXPECT_GT(n, 20);  // the session does allocate: the failures were met
}

INSTANTIATE_TEST_SUITE_P(Modes, PropertySetOutOfMemory,
                         ::testing::Values(Shortage{false, false}, Shortage{true, false}, Shortage{false, true},
                                           Shortage{true, true}),
                         [](const auto& info) {
                             return std::string(info.param.transacted ? "Transacted" : "Direct") +
                                    (info.param.passing ? "PassingShortage" : "LastingShortage");
                         });

}  // namespace
