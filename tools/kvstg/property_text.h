// The property sets of a storage as text, one file per set, as `kvstg
// props` shows them: "NAME = VALUE" per property (for the mount's .props).
#pragma once

#include <kvplatform/platform.h>

#include "session.h"

#include <string>
#include <vector>

namespace kvstg {

struct PropertySetFile {
    std::string name;  // "SummaryInformation", "DocumentSummaryInformation", "UserDefinedProperties", ...
    std::string text;
};

// The sets of `storage` that can be read; none when it has no sets.
std::vector<PropertySetFile> PropertySetFiles(IStorage* storage);

// Every property of every set, as `kvstg props --json` prints them; a set
// that cannot be read is named in `failures` and the others are still given.
std::string PropertySetsJson(IPropertySetStorage* sets, const std::string& where, std::vector<Failure>* failures);

}  // namespace kvstg
