#include "stream/streamData.h"

#include "stream/streamInfo.h"

void streamData::getStreamInfo(streamID_t /*id*/, streamInfo & /*info*/, streamExtraInfo &extra) {
    // No stream registry yet, so every id is one without a stream.
    extra.m_sourceConnected = false;
    extra.m_isRelay = false;
    extra.m_isBackup = false;
    extra.m_ypState = 0;
}

unsigned streamData::getStreamMaxUser(streamID_t /*id*/) {
    return 0; // no stream registry yet: no stream, so no limit of its own
}
