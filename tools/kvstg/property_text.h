// The property sets of a storage as text, one file per set, as `kvstg
// props` shows them: "NAME = VALUE" per property (for the mount's .props).
#pragma once

#include <kvplatform/platform.h>

#include <string>
#include <vector>

namespace kvstg {

struct PropertySetFile {
    std::string name;  // "SummaryInformation", "DocumentSummaryInformation", "UserDefinedProperties", ...
    std::string text;
};

// The sets of `storage` that can be read; none when it has no sets.
std::vector<PropertySetFile> PropertySetFiles(IStorage* storage);

}  // namespace kvstg
