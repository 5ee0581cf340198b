// Temporary files that stay unnamed until they are complete.
//
// GetTempFileNameA hands out a file created with O_TMPFILE in the folder
// asked for, under the name "/proc/self/fd/N" that reaches it from this
// process only: a process killed before it links the file leaves nothing.
// ReplaceFileA and MoveFileA give such a file its name (linkat), DeleteFileA
// drops it. Where the file system has no unnamed files, the file is named
// "<prefix>XXXXXX.tmp" as usual; every temporary file holds an exclusive
// flock while its process has it, so the next GetTempFileNameA in that
// folder removes the ones a killed process left (no lock held).
#pragma once

#include <string>

namespace kv {

// A new temporary file in `folder`; its name (native) in *name. Returns an
// errno value (0 on success).
int make_temp_file(const std::string& folder, const std::string& prefix, std::string* name);

// The descriptor of a temporary file handed out by make_temp_file, or -1.
int temp_file_descriptor(const std::string& name);
// Whether the temporary file has no name in its folder yet.
bool temp_file_unnamed(const std::string& name);
// Forgets a temporary file: an unnamed one vanishes, a named one is removed.
// False when `name` is no such file.
bool drop_temp_file(const std::string& name);
// Gives an unnamed temporary file the name `target`, which must not exist
// (errno EEXIST otherwise), and forgets it. Returns an errno value.
int link_temp_file(const std::string& name, const std::string& target);
// Gives an unnamed temporary file a temporary name "<prefix>XXXXXX.tmp" in
// `folder` (in *linked) for a rename that follows at once (the folder is not
// flushed in between, so a kill leaves that name behind for microseconds at
// most; the next GetTempFileNameA there removes it); it stays handed out, and
// locked, under `name` until forget_temp_file. Returns an errno value.
int name_temp_file_in(const std::string& name, const std::string& folder, std::string* linked);
// Forgets a temporary file that was renamed away (its descriptor is closed).
void forget_temp_file(const std::string& name);

}  // namespace kv
