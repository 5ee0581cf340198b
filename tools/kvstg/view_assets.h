// The files of `kvstg view`'s page (view_page/), compiled into the tool so
// that nothing but the tool is needed to serve them.
#pragma once

#include <cstddef>
#include <vector>

namespace kvstg {

struct ViewAsset {
    const char* name;  // "index.html", "view.js", ...
    const char* type;  // its media type
    const unsigned char* data;
    size_t size;
};

const std::vector<ViewAsset>& ViewAssets();

}  // namespace kvstg
