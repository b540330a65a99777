// The web panel's page and assets, embedded at build time (embed_files.cmake
// writes their definition), so the binary needs no files at run time.
#pragma once

#include <stddef.h>

namespace panel {

struct WebAsset {
    const char *path;  // the URL path it is served at
    const char *content_type;
    const unsigned char *data;
    size_t size;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

}  // namespace panel
