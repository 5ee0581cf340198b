// Structural check of a compound file: every chain ends, no sector belongs to
// two chains, free and used sectors agree with the FAT, the directory tree is
// ordered and a valid red-black tree, and sizes agree with chains.
#pragma once

#include <kvplatform/storage.h>

// Called once per problem found, with one line of text (no newline). Lines
// that begin with "warning: " are remarks on what other writers commonly do
// and every reader copes with (a sibling tree that is ordered but not
// balanced as a red-black tree); they do not make a file unsound.
typedef void (*KV_CHECK_PROBLEM)(void* context, const char* problem);

// S_OK when the file is sound (warnings may have been reported), S_FALSE
// when problems were reported, a failure when the file could not be read at
// all (for instance STG_E_FILENOTFOUND).
KVAPI HRESULT KvCheckCompoundFile(const WCHAR* pwcsName, KV_CHECK_PROBLEM report, void* context);
KVAPI HRESULT KvCheckCompoundFileOnILockBytes(ILockBytes* plkbyt, KV_CHECK_PROBLEM report, void* context);
