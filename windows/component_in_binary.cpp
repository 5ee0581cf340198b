// Runs the component's load and unload steps in a test binary that links the
// component's code: the platform's loader does that only for a module
// (kvStg.dll). The binary's own handle stands for the module's; the binary
// carries the module's resources, so LoadString and the type library
// resource answer from it as they would from kvStg.dll.
#include "foundation/platform.h"
#include "server/module.h"

namespace {

struct ComponentInBinary {
    ComponentInBinary() { DllMain(GetModuleHandleW(nullptr), DLL_PROCESS_ATTACH, nullptr); }
    ~ComponentInBinary() { DllMain(GetModuleHandleW(nullptr), DLL_PROCESS_DETACH, nullptr); }
};
ComponentInBinary g_componentInBinary;

}  // namespace
