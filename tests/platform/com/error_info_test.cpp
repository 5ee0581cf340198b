// Error information objects and the per-thread error slot.
#include <kvplatform/platform.h>

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

const GUID kInterface = {0x11112222, 0x3333, 0x4444, {5, 6, 7, 8, 9, 10, 11, 12}};

std::u16string take(BSTR b) {
    std::u16string s = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
    SysFreeString(b);
    return s;
}

// An IErrorInfo that counts its references, to watch what the slot does.
struct CountedError : IErrorInfo {
    ULONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetGUID(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD*) override { return E_NOTIMPL; }
};

TEST(ErrorInfo, AReportedErrorReadsBackOnceThroughGetErrorInfo) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetGUID(kInterface);
    create->SetSource(const_cast<LPOLESTR>(u"kStorage.kStorage.1"));
    create->SetDescription(const_cast<LPOLESTR>(u"This object is not valid."));
    create->SetHelpContext(42);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();
    create->Release();  // the thread's slot now holds the only reference

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    ASSERT_NE(got, nullptr);
    GUID g;
    ASSERT_EQ(got->GetGUID(&g), S_OK);
    EXPECT_EQ(g, kInterface);
    BSTR b = nullptr;
    ASSERT_EQ(got->GetSource(&b), S_OK);
    EXPECT_EQ(take(b), u"kStorage.kStorage.1");
    ASSERT_EQ(got->GetDescription(&b), S_OK);
    EXPECT_EQ(take(b), u"This object is not valid.");
    ASSERT_EQ(got->GetHelpFile(&b), S_OK);
    EXPECT_EQ(b, nullptr);  // never set
    DWORD context = 0;
    ASSERT_EQ(got->GetHelpContext(&context), S_OK);
    EXPECT_EQ(context, 42u);
    EXPECT_EQ(got->Release(), 0u);

    // Collected: the slot is empty now.
    got = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
    EXPECT_EQ(got, nullptr);
}

TEST(ErrorInfo, OneObjectAnswersAllThreeInterfacesWithOneIdentity) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    IUnknown *unk1 = nullptr, *unk2 = nullptr;
    IErrorInfo* info = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk1)), S_OK);
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    ASSERT_EQ(info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk2)), S_OK);
    EXPECT_EQ(unk1, unk2);
    ICreateErrorInfo* again = nullptr;
    ASSERT_EQ(info->QueryInterface(IID_ICreateErrorInfo, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, create);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(info->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    again->Release();
    unk2->Release();
    unk1->Release();
    info->Release();
    EXPECT_EQ(create->Release(), 0u);
}

TEST(ErrorInfo, TheSlotTakesOneReferenceAndGivesItBack) {
    CountedError first, second;
    ASSERT_EQ(SetErrorInfo(0, &first), S_OK);
    EXPECT_EQ(first.refs, 2u);
    ASSERT_EQ(SetErrorInfo(0, &second), S_OK);  // replaces: the first is released
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 2u);
    ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);  // clears
    EXPECT_EQ(second.refs, 1u);
    IErrorInfo* got = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);

    ASSERT_EQ(SetErrorInfo(0, &first), S_OK);
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);  // hands the slot's reference over
    EXPECT_EQ(got, &first);
    EXPECT_EQ(first.refs, 2u);
    got->Release();

    EXPECT_EQ(SetErrorInfo(1, &first), E_INVALIDARG);
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(GetErrorInfo(1, &got), E_INVALIDARG);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, EachThreadHasItsOwnSlotReleasedWhenTheThreadEnds) {
    CountedError mine, theirs;
    ASSERT_EQ(SetErrorInfo(0, &mine), S_OK);
    IErrorInfo* seen_there = reinterpret_cast<IErrorInfo*>(1);
    std::thread([&] {
        GetErrorInfo(0, &seen_there);
        SetErrorInfo(0, &theirs);
    }).join();
    EXPECT_EQ(seen_there, nullptr);
    EXPECT_EQ(theirs.refs, 1u);  // the ending thread gave its reference back
    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(got, &mine);
    got->Release();
}

}  // namespace
