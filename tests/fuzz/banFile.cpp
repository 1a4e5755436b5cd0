// The ban file reader: any file loads without harm, and what it loaded survives a save and a load unchanged.
// Input: the file's bytes.

#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "stream/access/banList.h"

namespace {

std::vector<banList::banEntry> entriesOf(int listId) {
    std::vector<banList::banEntry> out;
    banList::getEntries(out, listId);
    return out;
}

bool same(const std::vector<banList::banEntry> &a, const std::vector<banList::banEntry> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ip != b[i].ip || a[i].mask != b[i].mask || a[i].comment != b[i].comment)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    const fuzzSupport::scratchFolder &folder = fuzzSupport::scratch();
    const std::string file = folder.write("ban.txt", std::string(reinterpret_cast<const char *>(data), size));
    banList::load(file, 0);
    const std::vector<banList::banEntry> loaded = entriesOf(0);
    if (!loaded.empty()) {
        const std::string saved = folder.file("saved.txt");
        if (banList::save(saved, 0) != 1)
            fuzzSupport::fail("a loaded ban list could not be saved");
        if (banList::load(saved, 7) != 1)
            fuzzSupport::fail("a saved ban file does not load cleanly");
        if (!same(loaded, entriesOf(7)))
            fuzzSupport::fail("a saved ban file loads back other bans");
    }
    banList::destroy();
    folder.clear();
    return 0;
}
