#pragma once
// What the pages show of one stream, gathered once per page: the snapshot with its connection flags, the listener
// figures, and what only the stream object knows (artwork, intro and backup files from the source). The stream
// reference is given back before gather returns, so a page holds no lock and no reference while it builds text.

#include <cstdint>
#include <string>

#include "stream/streamInfo.h"

namespace adminPage {

struct streamView {
    uint32_t sid = 0;
    bool exists = false; // a stream object was there
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    int listeners = 0;
    int avgListenTime = 0;
    int peakListeners = 0;
    int uniqueListeners = 0;
    bool hasStreamArt = false;
    bool hasPlayingArt = false;
    bool introFromSource = false;
    bool backupFromSource = false;
};

streamView gatherStream(uint32_t sid);

// The listener limit shown: the stream's own when non-zero and below maxuser, else maxuser.
unsigned maxListenersShown(unsigned streamMax);

// The format text: MP3, HE-AAC, OGG Vorbis, QXV for their types, else the escaped type ("unknown" when empty).
std::string formatText(const std::string &contentType);

} // namespace adminPage
