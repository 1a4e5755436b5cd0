#include "tessStreamCheck.h"

namespace bench {

void tessDemuxer::feed(const uint8_t *data, size_t len, events &sink) {
    for (size_t i = 0; i < len;) {
        if (m_frame.empty()) {
            if (data[i] != 0x5A) {
                if (!m_lost)
                    sink.onBrokenFrame("byte " + std::to_string(data[i]) + " where a frame should begin");
                m_lost = true;
                ++i;
                continue;
            }
            m_lost = false;
        }
        const size_t want = m_frame.size() < 6 ? 6 : size_t((m_frame[4] << 8) | m_frame[5]) + 7;
        const size_t take = want - m_frame.size() < len - i ? want - m_frame.size() : len - i;
        m_frame.insert(m_frame.end(), data + i, data + i + take);
        i += take;
        if (m_frame.size() < 6 || m_frame.size() < size_t((m_frame[4] << 8) | m_frame[5]) + 7)
            continue;
        const size_t payload = m_frame.size() - 7;
        const uint16_t type = uint16_t((m_frame[2] << 8) | m_frame[3]);
        if (m_frame.back() != 0) {
            sink.onBrokenFrame("frame of type " + std::to_string(type) + " without its trailing zero");
            m_lost = true;
        } else if (type >= 0x7000) {
            sink.onAudio(m_frame.data() + 6, payload);
        } else {
            sink.onOtherFrame(type);
        }
        m_frame.clear();
    }
}

} // namespace bench
