// The allocation audit of a file about to be written.
//
// Writing trusts the FAT and the mini FAT: a sector a chain gives back is
// free for the next allocation, and a sector marked free is taken. A file in
// which one sector belongs to two chains (or a chain runs through a sector
// marked free) reads well, but the first write there destroys what the other
// chain holds. A writing opening therefore walks every chain a write could
// touch first, and refuses such a file; reading never needs the audit.
//
// Runs under the file's mutex, before the opening is handed out; it reads
// through the pager and the loaded directory and changes nothing but the
// pager's loaded FAT sectors and the mini store's loaded tables.
#pragma once

#include "docfile/directory.h"
#include "docfile/minifat.h"

namespace kvcfb {

// S_OK, or STG_E_DOCFILECORRUPT when a sector or mini sector belongs to two
// of the chains of the FAT, DIFAT, directory, mini FAT, mini stream and
// reachable streams, or a chain runs through a (mini) sector marked free.
// Chains that break off (a link out of the file, a reserved value other than
// the free mark) or loop back onto themselves are left to the reads and
// writes that meet them, which refuse them: they endanger only their own
// element.
HRESULT audit_allocation(Pager& pager, const Directory& dir, MiniStore& mini);

}  // namespace kvcfb
