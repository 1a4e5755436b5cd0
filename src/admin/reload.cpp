#include "admin/reload.h"

#include <cstddef>
#include <string>

#include "config/config.h"
#include "frame/runtime/logger.h"
#include "stream/access/ripList.h"

// Stand-in until the web administration's reload lands: nothing is re-read, pages need no refresh.
bool reloadConfig(bool) { return false; }

void reloadReservedLists() {
    int tried = 1;
    int loaded = ripList::load(gConfig.ripfile(), 0);
    for (const auto &kv : gConfig.getStreamConfigs(true)) {
        const std::size_t sid = kv.first;
        const std::string file = gConfig.streamripfile(sid);
        if (!gConfig.streamripfile_isSet(sid) || file.empty())
            continue;
        ++tried;
        loaded += ripList::load(file, static_cast<int>(sid));
    }
    const char *text = loaded == tried ? "[RIP] Reloaded all reserved list(s)."
                       : loaded > 0    ? "[RIP] Partially reloaded reserved list(s) - check error messages above."
                                       : "[RIP] No reserved lists reloaded.";
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text));
}
