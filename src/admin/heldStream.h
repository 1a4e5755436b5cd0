#pragma once
// A stream reference taken for one step of an administration request and given back on every path out of it.
// Move-free and copy-free: it lives on the stack of the step that needs the stream.

#include <cstddef>

#include "stream/streamData.h"

class heldStream {
public:
    explicit heldStream(std::size_t sid)
        : m_stream(streamData::accessStream(static_cast<streamData::streamID_t>(sid))) {}
    ~heldStream() {
        if (m_stream != nullptr) {
            streamData::releaseStream("[ADMINCGI] ", m_stream);
        }
    }
    heldStream(const heldStream &) = delete;
    heldStream &operator=(const heldStream &) = delete;
    streamData *operator->() const { return m_stream; }
    explicit operator bool() const { return m_stream != nullptr; }

private:
    streamData *m_stream;
};
