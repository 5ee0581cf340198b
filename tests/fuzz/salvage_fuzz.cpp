// libFuzzer entry: arbitrary bytes read as kvstg salvage reads a file the
// engine cannot open (tools/kvstg/raw_recovery.h). Sanitizers catch memory
// faults and unbounded allocations; every run must end.
#include "raw_recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvstg::RawFile raw(data, size);
    kvstg::ReadAllAsSalvage(raw);
    return 0;
}
