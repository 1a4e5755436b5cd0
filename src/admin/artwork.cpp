/*
 * Builds the HTTP answer that carries a stream's image: answer() fetches bytes and type,
 * answerFor() frames them.
 */
#include "admin/artwork.h"

#include "admin/heldStream.h"

namespace artwork {

std::string contentTypeLine(int type) {
    static const char *const types[] = {"image/jpeg", "image/png", "image/bmp", "image/gif"};
    // The type indexes the table of four, so other values must leave here.
    if (type < 0 || type > 3)
        return std::string();
    return std::string("Content-Type:") + types[type] + "\r\n";
}

std::string answerFor(const std::vector<uint8_t> &image, int type) {
    std::string answer = "HTTP/1.1 200 OK\r\n";
    if (!image.empty())
        answer += contentTypeLine(type);
    answer += "Content-Length:" + std::to_string(image.size()) + "\r\n\r\n";
    answer.append(image.begin(), image.end());
    return answer;
}

std::string answer(uint32_t sid, bool playing) {
    std::vector<uint8_t> image;
    int type = 0;
    // Without such a stream the image stays empty, which answerFor() turns into a 200 with
    // Content-Length:0 and no Content-Type.
    heldStream stream(sid);
    if (stream) {
        if (playing)
            stream->getPlayingArt(image, type);
        else
            stream->getStreamArt(image, type);
    }
    return answerFor(image, type);
}

} // namespace artwork
