#pragma once
// The 16 by 16 pixel images of the administration pages, as data URIs, so a page needs no further request for them.

namespace pageIcons {

extern const char v1Client[];
extern const char v2Client[];
extern const char solwenClient[];
extern const char html5Client[];
extern const char relayConnection[];
extern const char icecastClient[];
extern const char vlcClient[];
extern const char foobarClient[];
extern const char listen[];
extern const char streamArtwork[];
extern const char playingArtwork[];

} // namespace pageIcons
