// A client of an installed kvStg: registers the installed component in the
// registry KVSTG_REGISTRY names, creates the compound file named by its
// argument through the factory and writes one stream, as a program built
// against the installed headers and libraries would.
#include <kvStg.h>
#include <kvStg_constants.h>

#include <cstdio>

static int fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "client: %s failed: 0x%08X\n", what, unsigned(hr));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    CoInitialize(nullptr);
    HMODULE module = LoadLibraryA(KVSTG_MODULE);
    if (!module) return fail("LoadLibrary", HRESULT_FROM_WIN32(GetLastError()));
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    if (HRESULT hr = reg ? reg() : E_FAIL; FAILED(hr)) return fail("DllRegisterServer", hr);
    FreeLibrary(module);

    CLSID clsid;
    if (HRESULT hr = CLSIDFromProgID(OLESTR("kvStorage.kvStorage"), &clsid); FAILED(hr))
        return fail("CLSIDFromProgID", hr);
    IkvStorage* factory = nullptr;
    if (HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IkvStorage, (void**)&factory);
        FAILED(hr))
        return fail("CoCreateInstance", hr);

    int wide_length = MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, nullptr, 0);
    BSTR file = SysAllocStringLen(nullptr, UINT(wide_length - 1));
    MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, file, wide_length);
    IkStorage* root = nullptr;
    HRESULT hr = factory->CreateStorageFile(file, KVSTG_STG_READWRITE + KVSTG_STG_SHARE_EXCLUSIVE + KVSTG_STG_CREATE,
                                            &root);
    SysFreeString(file);
    if (FAILED(hr)) return fail("CreateStorageFile", hr);
    BSTR name = SysAllocString(OLESTR("hello"));
    IkStream* stream = nullptr;
    hr = root->CreateStream(name, KVSTG_STG_READWRITE + KVSTG_STG_SHARE_EXCLUSIVE, &stream);
    SysFreeString(name);
    if (FAILED(hr)) return fail("CreateStream", hr);
    static const char kText[] = "hello from an installed client";
    hr = stream->PutBlock(0, sizeof kText - 1, (LONG_PTR)kText);
    stream->Release();
    if (FAILED(hr)) return fail("PutBlock", hr);
    if (FAILED(hr = root->Commit(KVSTG_STG_DEFAULT))) return fail("Commit", hr);
    root->Release();
    factory->Release();
    CoUninitialize();
    return 0;
}
