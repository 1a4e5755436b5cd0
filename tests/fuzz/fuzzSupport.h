#pragma once
// What the fuzz targets share: the entry point every target defines, a scratch folder for the file readers, and a
// driver that runs one connection engine over a socket pair on the bytes of an input.
// A finding is a crash, a sanitizer report, or an abort here: an engine step may end with a std::exception (that is
// how an engine refuses input), but a std::logic_error means a broken invariant and aborts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/runnable.h"
#include "net/socketIO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzzSupport {

// Aborts with the text on standard error: a property of the reader does not hold.
[[noreturn]] void fail(const std::string &what);

// The input split at each byte `separator` into at most `parts` pieces (the last one takes the rest).
std::vector<std::string> split(const uint8_t *data, size_t size, char separator, size_t parts);

// A folder under /tmp made once per process and emptied by clear().
class scratchFolder {
public:
    scratchFolder();
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }
    // Writes the file (replacing it) and returns its path.
    std::string write(const std::string &name, const std::string &content) const;
    void clear() const;

private:
    std::string m_path;
};
const scratchFolder &scratch();

// The first call resets the configuration and loads `text`, written as `fileName` into the scratch folder, for the
// whole run; later calls do nothing. A configuration that does not load is a broken target and aborts.
void loadConfigOnce(const std::string &fileName, const std::string &text);

// One socket pair: the engine's end (non-blocking, as the listening socket hands it over) and the peer's end, which
// gets the input written and then shut for writing, so the engine sees the bytes and then the end of the stream.
struct socketPair {
    socketHandle engineEnd;
    int peer = -1;
    socketPair();
    ~socketPair();
    socketPair(const socketPair &) = delete;
    socketPair &operator=(const socketPair &) = delete;
    // Writes the bytes (at most what the pair buffers without a reader, so the write never blocks) and shuts the
    // peer's writing side.
    void sendAndShut(const std::string &bytes);
    // Reads and drops what the engine sent, so that its sends never stall.
    void drain();
};

// Runs the engine's steps until it is done, throws a std::exception other than std::logic_error, or has run
// maxSteps steps (a step that waits is simply called again: its bytes or the end of the stream are already there).
// Returns true when the engine finished by itself.
bool runEngine(runnable &engine, socketPair &pair, int maxSteps = 2000);

} // namespace fuzzSupport
