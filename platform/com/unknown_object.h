// The frame of the platform's own interface objects: identity, the table of
// interfaces an object answers, its reference count and its final release.
//
// A class derives from UnknownObject<Face<I, IIDs...>, ...> and writes only
// its members. QueryInterface answers IID_IUnknown with the first face (the
// object's identity, whichever face is asked) and each listed IID with the
// face that lists it; it adds a reference on success and sets *ppv to null on
// E_NOINTERFACE. The count is atomic (objects may be used from several
// threads) and starts at 1, the creator's reference. AddRef and Release
// answer the count after the change. At the last Release the object runs
// final_release() while it is still whole, then deletes itself.
#pragma once

#include <kvplatform/unknown.h>

#include <atomic>

namespace kv {

// One face of an object: the interface handed out and the IIDs that name it.
template <class I, const IID&... Iids>
struct Face {
    using Interface = I;
    static bool answers(REFIID riid) { return ((riid == Iids) || ...); }
};

template <class Identity, class... Others>
class UnknownObject : public Identity::Interface, public Others::Interface... {
public:
    UnknownObject() = default;
    UnknownObject(const UnknownObject&) = delete;
    UnknownObject& operator=(const UnknownObject&) = delete;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || Identity::answers(riid)) {
            *ppv = static_cast<typename Identity::Interface*>(this);
        } else {
            (void)((Others::answers(riid) && (*ppv = static_cast<typename Others::Interface*>(this))) || ...);
        }
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    STDMETHOD_(ULONG, Release)() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            // Release answers no error: what its cleanup throws (no memory to
            // flush with) stays here, and the object goes all the same.
            try {
                final_release();
            } catch (...) {
            }
            delete this;
        }
        return left;
    }

protected:
    virtual ~UnknownObject() = default;
    // The object's cleanup at its last Release, before it is deleted (for
    // work that needs a lock or an order the members' destructors lack).
    virtual void final_release() {}

private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace kv
