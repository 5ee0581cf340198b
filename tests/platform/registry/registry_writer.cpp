// Helper process for the concurrency test: registers COUNT keys
// Proc\PREFIX\<n> (default value "PREFIX-<n>") in the registry file REGISTRY,
// one change at a time, as a registration tool would.
//   registry_writer REGISTRY PREFIX COUNT
#include <kvplatform/platform.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: registry_writer REGISTRY PREFIX COUNT\n");
        return 2;
    }
    setenv("KVSTG_REGISTRY", argv[1], 1);
    std::string prefix = argv[2];
    int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        std::string key = "Proc\\" + prefix + "\\" + std::to_string(i);
        std::string value = prefix + "-" + std::to_string(i);
        HKEY h;
        LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
        if (rc == ERROR_SUCCESS) {
            rc = RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                DWORD(value.size() + 1));
            RegCloseKey(h);
        }
        if (rc != ERROR_SUCCESS) {
            std::fprintf(stderr, "registry_writer: %s: error %d (%s)\n", key.c_str(), int(rc), KvGetRegistryMessage());
            return 1;
        }
    }
    return 0;
}
