// The shared check of the list-file readers (ban list, reserved-IP list): any file loads without harm, and what
// it loaded survives a save and a load unchanged. List supplies load, save, destroy and its entries' reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzSupport.h"

namespace fuzzSupport {

// same: whether two entries hold the same fields that a save must keep; kind names the list in failure texts.
template <typename Entry, typename Entries, typename Same>
int listFileRoundTrip(const uint8_t *data, size_t size, int (*load)(const std::string &, int),
                      int (*save)(const std::string &, int), void (*destroy)(), Entries entriesOf, Same same,
                      const std::string &kind) {
    if (size > 65536)
        return 0;
    const scratchFolder &folder = scratch();
    const std::string file = folder.write("list.txt", std::string(reinterpret_cast<const char *>(data), size));
    load(file, 0);
    const std::vector<Entry> loaded = entriesOf(0);
    if (!loaded.empty()) {
        const std::string saved = folder.file("saved.txt");
        if (save(saved, 0) != 1)
            fail("a loaded " + kind + " list could not be saved");
        if (load(saved, 7) != 1)
            fail("a saved " + kind + " file does not load cleanly");
        const std::vector<Entry> again = entriesOf(7);
        bool equal = again.size() == loaded.size();
        for (size_t i = 0; equal && i < loaded.size(); ++i)
            equal = same(loaded[i], again[i]);
        if (!equal)
            fail("a saved " + kind + " file loads back other entries");
    }
    destroy();
    folder.clear();
    return 0;
}

} // namespace fuzzSupport
