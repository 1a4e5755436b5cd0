// Splits what a v2 listener receives after its head into Tessaran frames: audio payloads go to the byte-run check,
// every other frame is counted, and a frame that is not whole (wrong sync byte or trailer) is reported.
// Thread-safety: none; each listener owns its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class tessDemuxer {
public:
    class events {
    public:
        virtual ~events() = default;
        virtual void onAudio(const uint8_t *data, size_t len) = 0;
        virtual void onOtherFrame(uint16_t type) = 0;
        virtual void onBrokenFrame(const std::string &reason) = 0;
    };
    void feed(const uint8_t *data, size_t len, events &sink);

private:
    std::vector<uint8_t> m_frame; // the frame being collected
    bool m_lost = false;          // after a broken frame: skipping to the next sync byte
};

} // namespace bench
