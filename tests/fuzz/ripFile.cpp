// The reserved-IP file reader: any file loads without harm, and what it loaded survives a save and a load unchanged.
// Input: the file's bytes.

#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "stream/access/ripList.h"

namespace {

std::vector<ripList::ripEntry> entriesOf(int listId) {
    std::vector<ripList::ripEntry> out;
    ripList::getList(out, listId);
    return out;
}

bool same(const std::vector<ripList::ripEntry> &a, const std::vector<ripList::ripEntry> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ip != b[i].ip)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    const fuzzSupport::scratchFolder &folder = fuzzSupport::scratch();
    const std::string file = folder.write("rip.txt", std::string(reinterpret_cast<const char *>(data), size));
    ripList::load(file, 0);
    const std::vector<ripList::ripEntry> loaded = entriesOf(0);
    if (!loaded.empty()) {
        const std::string saved = folder.file("saved.txt");
        if (ripList::save(saved, 0) != 1)
            fuzzSupport::fail("a loaded reserved list could not be saved");
        if (ripList::load(saved, 7) != 1)
            fuzzSupport::fail("a saved reserved-IP file does not load cleanly");
        if (!same(loaded, entriesOf(7)))
            fuzzSupport::fail("a saved reserved-IP file loads back other addresses");
    }
    ripList::destroy();
    folder.clear();
    return 0;
}
