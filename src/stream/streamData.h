#pragma once
// One stream of the server. For now only the public records and the snapshot entry points live here; the stream
// object itself (rings, registry, titles) grows into this class.
// Lock order: the listener statistics lock, then the registry lock, then a stream's own lock.

#include <cstdint>

class streamData {
public:
    typedef uint32_t streamID_t;

    struct songHistoryEntry; // defined in stream/streamInfo.h
    struct streamInfo;       // defined in stream/streamInfo.h
    struct streamExtraInfo;  // defined in stream/streamInfo.h

    // Copies the public state of stream `id` into `info` and fills the connection flags of `extra`. For an id
    // without a stream only the flags of `extra` are cleared (its response code and `info` are left as given).
    // Takes the registry lock, then the stream's lock. Never throws.
    static void getStreamInfo(streamID_t id, streamInfo &info, streamExtraInfo &extra);

    // The stream's own listener limit (its streammaxuser, 0 = none or no such stream), read without copying the
    // whole record; admission needs nothing else. Takes the registry lock, then the stream's lock.
    static unsigned getStreamMaxUser(streamID_t id);
};
