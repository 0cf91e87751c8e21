#pragma once
// The page's files, built into the program: nothing else is ever served.

#include <cstddef>
#include <string>

namespace web {

struct Asset {
    const char* path;  // as requested, e.g. "/app.js"
    const char* content_type;
    const unsigned char* data;
    std::size_t size;
};

// The built-in files, ending with an entry whose path is null.
extern const Asset kAssets[];

}  // namespace web
