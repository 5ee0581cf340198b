// kvstg-register: registers (or with -u unregisters) an in-process server
// module by loading it and calling its DllRegisterServer (DllUnregisterServer)
// entry point, as the platform's registration tool does. Exit status 0 on
// success, 1 on any failure, 2 for a usage error; every failure says why.
#include <kvplatform/platform.h>

#include <cstdio>
#include <string>

#include "module_registration.h"

namespace {

const char kUsage[] =
    "usage: kvstg-register [-u] MODULE\n"
    "\n"
    "Registers the in-process server MODULE (a shared library exporting\n"
    "DllRegisterServer) in the kvStg class registry, or with -u removes its\n"
    "registration (DllUnregisterServer).\n"
    "\n"
    "  -u, --unregister  unregister instead of registering\n"
    "  -h, --help        show this help\n"
    "      --version     show the version\n"
    "\n"
    "The registry is the file named by KVSTG_REGISTRY, else\n"
    "$XDG_DATA_HOME/kvstg/registry, else ~/.local/share/kvstg/registry.\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "kvstg-register: %s\n", message.c_str());
    return 1;
}

std::string utf8(const OLECHAR* text, int length) {
    std::string out;
    int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n > 0) {
        out.assign(size_t(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    }
    return out;
}

// One line on the type library the module carries: where the registry now
// has it (unregistering the module leaves it registered), or that it is not
// registered. Nothing for a module without one.
void report_type_library(const std::string& load_path, bool unregister) {
    int n = MultiByteToWideChar(CP_UTF8, 0, load_path.c_str(), -1, nullptr, 0);
    if (n <= 0) return;
    std::u16string wide(size_t(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, load_path.c_str(), -1, wide.data(), n);
    ITypeLib* library = nullptr;
    if (FAILED(LoadTypeLibEx(wide.c_str(), REGKIND_NONE, &library))) return;
    TLIBATTR* attr = nullptr;
    BSTR name = nullptr;
    if (SUCCEEDED(library->GetLibAttr(&attr)) && SUCCEEDED(library->GetDocumentation(-1, &name, nullptr, nullptr, nullptr))) {
        OLECHAR guid[40];
        StringFromGUID2(attr->guid, guid, 40);
        std::string what = "type library " + utf8(name, int(SysStringLen(name))) + " " + utf8(guid, -1).c_str() + " " +
                           std::to_string(attr->wMajorVerNum) + "." + std::to_string(attr->wMinorVerNum);
        BSTR path = nullptr;
        if (SUCCEEDED(QueryPathOfRegTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, &path))) {
            std::printf("kvstg-register: %s %s as %s\n", what.c_str(), unregister ? "stays registered" : "registered",
                        utf8(path, int(SysStringLen(path))).c_str());
            SysFreeString(path);
        } else {
            std::printf("kvstg-register: %s not registered\n", what.c_str());
        }
        library->ReleaseTLibAttr(attr);
    }
    SysFreeString(name);
    library->Release();
}

int run(const std::string& module_path, bool unregister) {
    std::string error;
    if (!kvstg::CallModuleRegistration(module_path, unregister, &error)) return fail(error);
    std::printf("kvstg-register: %s %s\n", unregister ? "unregistered" : "registered", module_path.c_str());
    // A bare name is the file in the current folder, as the registration loaded it.
    report_type_library(module_path.find('/') == std::string::npos ? "./" + module_path : module_path, unregister);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    std::string module_path;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options_done && (arg == "-h" || arg == "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!options_done && arg == "--version") {
            std::printf("kvstg-register %s\n", KVSTG_VERSION);
            return 0;
        }
        if (!options_done && (arg == "-u" || arg == "--unregister")) {
            unregister = true;
        } else if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "kvstg-register: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else if (module_path.empty()) {
            module_path = arg;
        } else {
            std::fprintf(stderr, "kvstg-register: one module at a time\n%s", kUsage);
            return 2;
        }
    }
    if (module_path.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    CoInitialize(nullptr);
    int rc = run(module_path, unregister);
    CoUninitialize();
    return rc;
}
