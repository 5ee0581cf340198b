// A known sequence of file states for the crash tests. Generation g is a
// pure function of g: apply_generation turns a file holding generation g-1
// into generation g (creating, rewriting, growing, renaming and destroying
// elements, changing class ids and state bits, overwriting a slice of a
// large stream), and read_generation finds which generation a file holds
// and checks that it holds all of it and nothing else.
#pragma once

#include <kvplatform/platform.h>

#include <string>

namespace cfbtest {

struct GenerationShape {
    size_t bulk_size = 0;  // bytes of the large stream ("bulk"); 0 for none
};

// Generation 0 is built from an empty root; later ones need the previous one.
HRESULT apply_generation(IStorage* root, int g, const GenerationShape& shape, std::string* where);

// The generation the file holds, or -1 with the reason in *why.
int read_generation(IStorage* root, const GenerationShape& shape, std::string* why);

}  // namespace cfbtest
