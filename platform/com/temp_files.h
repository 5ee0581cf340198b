// The temporary files GetTempFileNameA makes, and how this process keeps
// them from outliving it while it writes them.
//
// A file is made as the platform makes it: "<folder>/<prefix><hex>.tmp",
// created empty, a real name any process may open. This process keeps a
// descriptor of it (holding an exclusive flock) until the file is moved,
// replaces another, or is deleted. While the compound-file engine makes a new
// compound file in such a file and holds it exclusively, the file is hidden:
// an unnamed file takes its place and gets its name when the engine closes
// it, so a process killed while writing one (a new file being made, a file
// being compacted) leaves nothing behind.
// MoveFileA and ReplaceFileA of a hidden file give it its new name from the
// descriptor. Files of the form that are empty and held by no process (left
// by a process killed between making and using one) go at the next
// GetTempFileNameA in their folder.
#pragma once

#include <string>

namespace kv {

// A new temporary file in `folder` as GetTempFileNameA makes it; its name in
// *name and its number in *unique. Returns an errno value (0 on success).
int make_temp_file(const std::string& folder, const std::string& prefix, std::string* name, unsigned* unique);

// Whether `name` is one of this process's temporary files that has no name
// in its folder now (hidden).
bool temp_file_unnamed(const std::string& name);
// A path that reaches the temporary file `name` from this process, named or
// not ("/proc/self/fd/N" while it is hidden); `name` itself for other files.
std::string temp_file_path(const std::string& name);
// Forgets a temporary file: a hidden one vanishes, a named one is removed.
// False when `name` is no such file.
bool drop_temp_file(const std::string& name);
// Gives a hidden temporary file the name `target`, which must not exist
// (errno EEXIST otherwise), and forgets it. Returns an errno value.
int link_temp_file(const std::string& name, const std::string& target);
// Gives a hidden temporary file a temporary name "<prefix>XXXXXX.tmp" in
// `folder` (in *linked) for a rename that follows at once (neither its data
// nor the name is flushed: the caller does so around the rename); it stays
// handed out, and locked, under `name` until forget_temp_file. Returns an
// errno value.
int name_temp_file_in(const std::string& name, const std::string& folder, std::string* linked);
// Forgets a temporary file that was renamed away (its descriptor is closed).
void forget_temp_file(const std::string& name);

// The engine's side, for a temporary file it makes a new compound file in
// and holds exclusively: when `name` is this process's temporary file, still
// empty and still under its name, the name is removed and *fd gets a new
// unnamed file in its folder to write instead (0; an errno value otherwise,
// and nothing changed). restore_temp_file gives it the name back; it is a
// no-op for other files.
int take_temp_file_unnamed(const std::string& name, int* fd);
void restore_temp_file(const std::string& name);

}  // namespace kv
