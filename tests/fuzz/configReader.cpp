// The configuration reader with its includes: up to three files in one folder, the first one loaded, the others
// reachable through include lines (glob patterns relative to the including file); then the stream views built from
// what was read.
// Input: the three files' texts separated by NUL bytes. Inputs naming any path outside the folder (a "/", a "\",
// which the reader turns into one, or a "~") are skipped, so that the reader only ever opens these files.

#include <string>
#include <vector>

#include "config/config.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    for (size_t i = 0; i < size; ++i)
        if (data[i] == '/' || data[i] == '\\' || data[i] == '~')
            return 0;
    const std::vector<std::string> parts = fuzzSupport::split(data, size, '\0', 3);
    const fuzzSupport::scratchFolder &folder = fuzzSupport::scratch();
    const char *names[] = {"main.conf", "b.conf", "c.conf"};
    for (size_t i = 0; i < parts.size(); ++i)
        folder.write(names[i], parts[i]);

    gConfig.resetAll();
    gConfig.load(folder.file(names[0]), true);
    gConfig.getStreamConfigs(true);
    gConfig.getStreamConfigs(false);
    gConfig.resetAll();
    folder.clear();
    return 0;
}
