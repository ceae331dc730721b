// The page's files, built into the program (see embed_assets.cmake).
#pragma once

#include <cstddef>
#include <span>

namespace sim::web {

struct Asset {
    const char* path;  // relative to sim/web/page/, e.g. "app.js"
    const char* mime;
    const unsigned char* data;
    size_t size;
};

std::span<const Asset> assets();

}  // namespace sim::web
