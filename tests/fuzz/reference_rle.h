// The run-length expansion written out plainly, as the fuzz targets' measure
// of what expand must do: every item in order, checked before it is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/rle.h"

struct ReferenceExpansion {
    bool good;                     // the whole code fits within the limit
    std::vector<uint8_t> written;  // the items taken before it stopped
};

// limit: the most bytes the expansion may have (expand caps any destination
// at 65,534).
inline ReferenceExpansion reference_expand(const uint8_t* code, size_t length, size_t limit) {
    if (limit > 0xFFFE) limit = 0xFFFE;
    ReferenceExpansion r{false, {}};
    size_t i = 0;
    while (i < length) {
        if (code[i] != RLE_SENTINEL) {
            if (r.written.size() + 1 > limit) return r;
            r.written.push_back(code[i++]);
            continue;
        }
        if (i + 4 > length) return r;
        const size_t count = code[i + 1] + 256u * code[i + 2];
        if (r.written.size() + count > limit) return r;
        r.written.insert(r.written.end(), count, code[i + 3]);
        i += 4;
    }
    r.good = true;
    return r;
}
