#pragma once
// The album art of a stream as the administration hands it to a browser (mode "art"): the station image, or the
// image of the song now playing. Never gzip-encoded; a stream without the image gets an empty 200 answer.
// Thread-safety: the image is copied under the stream's lock by the stream itself.

#include <cstdint>
#include <string>
#include <vector>

namespace artwork {

// "Content-Type:image/...\r\n" for image types 0 to 3, else empty.
std::string contentTypeLine(int type);

// The complete answer for the bytes and type.
std::string answerFor(const std::vector<uint8_t> &image, int type);

// The answer for the stream's chosen image (playing: the current song's, else the station's).
std::string answer(uint32_t sid, bool playing);

} // namespace artwork
