// The ban file reader: any file loads without harm, and what it loaded survives a save and a load unchanged.
// Input: the file's bytes.

#include <vector>

#include "listFileRoundTrip.h"
#include "access/banList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzzSupport::listFileRoundTrip<banList::banEntry>(
        data, size, &banList::load, &banList::save, &banList::destroy,
        [](int listId) {
            std::vector<banList::banEntry> out;
            banList::getEntries(out, listId);
            return out;
        },
        [](const banList::banEntry &a, const banList::banEntry &b) {
            return a.ip == b.ip && a.mask == b.mask && a.comment == b.comment;
        },
        "ban");
}
