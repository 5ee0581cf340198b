// Module handles inside the platform layer: shared by the resource calls, the
// loader calls and activation.
#pragma once

#include <kvplatform/module.h>

#include <string>

namespace kv {

// The base address of the module that holds `address`, or null.
HMODULE module_base(const void* address);
// The executable's handle.
HMODULE executable_module();
// The module's full native path ("" when `module` is not a loaded module).
std::string module_native_path(HMODULE module);

// Loads a module by native path (dlopen); null on failure with `*error` set to
// a system error number and `*message` to the loader's explanation.
HMODULE load_module(const std::string& native_path, DWORD* error, std::string* message);
// Gives back one reference taken by load_module; false if it holds none.
bool unload_module(HMODULE module);
// Called after the last load of a module is given back and it is unmapped,
// with its native path (one listener per process: the type-library cache).
void set_module_unload_listener(void (*listener)(const std::string& native_path));
// An exported symbol of that very module (not of the modules it depends on).
void* module_symbol(HMODULE module, const char* name);

}  // namespace kv
