// The reserved-IP file reader: any file loads without harm, and what it loaded survives a save and a load unchanged.
// Input: the file's bytes.

#include <vector>

#include "listFileRoundTrip.h"
#include "access/ripList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzzSupport::listFileRoundTrip<ripList::ripEntry>(
        data, size, &ripList::load, &ripList::save, &ripList::destroy,
        [](int listId) {
            std::vector<ripList::ripEntry> out;
            ripList::getList(out, listId);
            return out;
        },
        [](const ripList::ripEntry &a, const ripList::ripEntry &b) { return a.ip == b.ip; }, "reserved-IP");
}
