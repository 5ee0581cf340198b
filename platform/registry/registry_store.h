// The class registry store: the key tree in memory and the one file behind it.
//
// Readers take an immutable snapshot of the tree, re-read only when the file
// changed (device, inode, size and times differ). Writers change the tree
// under an exclusive lock on "<registry>.lock": re-read the file, apply the
// change, write a temporary file beside it, fsync, rename it over the
// registry and fsync the folder. So concurrent writers in several processes
// all land, and a reader sees the old file or the new one, never a mix.
// A file that cannot be read or parsed is an error and is never rewritten.
#pragma once

#include <kvplatform/hresult.h>
#include <kvplatform/registry.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::reg {

struct Value {
    std::u16string name;       // "" is the key's default value
    DWORD type = REG_NONE;
    std::u16string text;       // REG_SZ and REG_EXPAND_SZ, without terminator
    std::vector<BYTE> bytes;   // every other type
    bool is_text() const { return type == REG_SZ || type == REG_EXPAND_SZ; }
};

struct Key {
    std::u16string name;  // as first written; lookups ignore ASCII case
    std::vector<Value> values;  // in the order they were first set
    std::map<std::u16string, std::unique_ptr<Key>> children;  // by upper-cased name

    Key() = default;
    Key(const Key& other);
    Key& operator=(const Key&) = delete;

    const Key* child(std::u16string_view name) const;
    Key* child(std::u16string_view name);
    Key* add_child(std::u16string_view name);  // the existing child when there is one
    bool remove_child(std::u16string_view name);
    const Value* value(std::u16string_view name) const;
    Value* value(std::u16string_view name);
    bool set_value(Value v);  // false when the value was already exactly so
    bool remove_value(std::u16string_view name);
};

// A key path below HKEY_CLASSES_ROOT, one name per level.
using Path = std::vector<std::u16string>;

const Key* find(const Key& root, const Path& path);
Key* find(Key& root, const Path& path);

struct Snapshot {
    LONG status = ERROR_SUCCESS;  // ERROR_BADDB or ERROR_CANTREAD when the file is unusable
    std::shared_ptr<const Key> root;  // set when status is ERROR_SUCCESS
};

// The current registry (an empty tree when the file does not exist).
Snapshot read();

// A number that changes whenever what readers see may have changed: this
// process wrote the registry, or a read found the file changed by another.
// Costs no system call (callers that keep answers drawn from the registry
// compare it).
unsigned long generation();

// Runs `change` on a private copy of the current tree under the write lock.
// `change` returns a system error number and sets *changed when the file must
// be written; nothing is written when it fails or changes nothing.
LONG modify(const std::function<LONG(Key& root, bool* changed)>& change);

// The registry file in use (KVSTG_REGISTRY, else the per-user data folder).
std::string registry_path();

// Text form of the file, both ways; parse reports "line N: ..." on failure.
std::string serialize(const Key& root);
bool parse(std::string_view text, Key* root, std::string* error);

// Sets the calling thread's registry message (also written once to standard
// error for each distinct unusable file) and returns `status`.
LONG report(LONG status, const std::string& message);
void clear_message();
const std::string& message();

// REGDB_E_READREGDB for an unusable file, `otherwise` for other failures.
HRESULT hresult_for(LONG status, HRESULT otherwise);

}  // namespace kv::reg
