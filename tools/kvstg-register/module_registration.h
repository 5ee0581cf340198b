// Registering a server module from a tool: see module_registration.cpp.
#pragma once

#include <kvplatform/platform.h>

#include <string>

namespace kvstg {

// Loads the module at `module_path` and calls its DllRegisterServer (with
// `unregister`, DllUnregisterServer). False with a one-line reason in
// `reason` when the module cannot be loaded, lacks the entry point or the
// entry point fails.
bool CallModuleRegistration(const std::string& module_path, bool unregister, std::string* reason);

}  // namespace kvstg
