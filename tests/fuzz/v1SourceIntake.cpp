// The v1 source's intake: the password line as the first-request sorter hands it over, then the header lines and
// audio read by the engine from a socket pair (the configured password is "secret"); and the intake rules on
// their own for every line.
// Input: the bytes an encoder sends.

#include <string>

#include "fuzzSupport.h"
#include "net/refusalMemory.h"
#include "source/protocol_corvaluneSource.h"
#include "source/sourceRules.h"
#include "stream/streamData.h"

namespace {

void configureOnce() { fuzzSupport::loadConfigOnce("v1.conf", "password=secret\nadminpassword=admin\n"); }

void checkRules(const std::string &input) {
    using namespace corvaluneSourceRules;
    headerMap headers;
    size_t start = 0;
    while (start < input.size()) {
        const size_t end = input.find('\n', start);
        const std::string line = input.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        start = end == std::string::npos ? input.size() : end + 1;
        const passwordVerdict verdict = checkPassword(line, "secret");
        if (!verdict.accepted)
            deniedText(verdict);
        const headerLine h = parseHeaderLine(line, false, true);
        if (h.result == headerLine::stored)
            headers[h.key] = h.value;
        applyFormat(line, "value");
    }
    detectedBitrate(headers);
    sourceRules::backupContentType(headers);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    configureOnce();
    const std::string input(reinterpret_cast<const char *>(data), size);
    checkRules(input);

    const size_t lineEnd = input.find('\n');
    if (lineEnd == std::string::npos || input.compare(0, 4, "GET ") == 0 || input.compare(0, 5, "POST ") == 0)
        return 0; // the sorter hands over complete lines only, and these go to the front door
    std::string passwordLine = input.substr(0, lineEnd);
    const size_t first = passwordLine.find_first_not_of(" \t\r\n");
    const size_t last = passwordLine.find_last_not_of(" \t\r\n");
    passwordLine = first == std::string::npos ? std::string() : passwordLine.substr(first, last - first + 1);
    refusalMemory::global().reset(); // each input's refusal is its address's first: answered at once
    {
        fuzzSupport::socketPair pair;
        pair.sendAndShut(input.substr(lineEnd + 1));
        protocol_corvaluneSource engine(std::move(pair.engineEnd), "enc.example", "10.0.0.9", 40123, 8001,
                                        passwordLine);
        fuzzSupport::runEngine(engine, pair);
    }
    streamData::killAllStreams();
    return 0;
}
