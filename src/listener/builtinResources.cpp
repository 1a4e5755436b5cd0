/*
 * Builds small images, style sheets and fixed texts in memory, so that nothing is read from disk.
 * The pictures start as character maps or coordinate rules and become rows of samples that
 * makePng() wraps, while makeIcon() writes its pixels straight into the icon format. Each public
 * function keeps its result in a function-local static, filled by the first call, and returns a
 * reference to it. The gzip forms and the image element call the function of their plain form, so
 * both come from the same bytes.
 */
#include "listener/builtinResources.h"

#include <cstdint>
#include <vector>
#include <zlib.h>

#include "config/base64.h"
#include "util/gzip.h"

namespace builtinResources {

namespace {

// Most significant byte first, the order PNG uses for lengths, sizes and checksums: 22 becomes 00
// 00 00 16.
void putBigEndian32(std::string &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

// Least significant byte first, as the icon format wants. Only the low bytes asked for are
// written: 1 in 2 bytes becomes 01 00, and a larger value would lose its upper part.
void putLittleEndian(std::string &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putPngChunk(std::string &png, const char type[4], const std::string &data) {
    // The length counts the data alone, while the checksum covers type and data, so those two are
    // joined before crc32() runs. A chunk without data still takes 12 bytes.
    putBigEndian32(png, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    png += typed;
    putBigEndian32(png, static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef *>(typed.data()),
                                                      static_cast<uInt>(typed.size()))));
}

// A PNG of 8-bit samples: colourType 4 (grey, alpha) or 6 (red, green, blue, alpha); rows holds the samples of
// each row without the filter byte.
std::string makePng(uint32_t width, uint32_t height, int colourType, const std::vector<std::string> &rows) {
    // Each row grows by its filter byte: 13 rows of 44 sample bytes make 585 bytes.
    std::string raw;
    for (const std::string &row : rows)
        raw += '\0' + row; // filter type 0: the samples as they are
    // compressBound() gives the worst case, so the packed data fits. compress2() then puts the
    // real length in packedSize, and the resize cuts off the unused tail, which would otherwise
    // end up in the IDAT chunk.
    uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    ::compress2(reinterpret_cast<Bytef *>(&packed[0]), &packedSize, reinterpret_cast<const Bytef *>(raw.data()),
                static_cast<uLong>(raw.size()), 9);
    packed.resize(packedSize);

    // These 13 bytes are all a reader has to tell how the samples divide into rows, so rows must
    // hold exactly height rows of width pixels in the given colour type.
    std::string header;
    putBigEndian32(header, width);
    putBigEndian32(header, height);
    header += static_cast<char>(8); // bit depth
    header += static_cast<char>(colourType);
    header += std::string(3, '\0'); // deflate, adaptive filters, no interlace
    // No byte of the signature is NUL, so the plain literal is taken whole. The chunk order is
    // fixed: the header first, the empty end mark last.
    std::string png = "\x89PNG\r\n\x1a\n";
    putPngChunk(png, "IHDR", header);
    putPngChunk(png, "IDAT", packed);
    putPngChunk(png, "IEND", "");
    return png;
}

// The packing is done in place on a copy, so the plain bytes stay as they are. When gzipCompress()
// reports failure, the result is an empty string.
std::string gzipOf(const std::string &bytes) {
    std::string packed = bytes;
    return gzipCompress(packed) ? packed : std::string();
}

// The icon's picture: a gold disc with two dark sound waves. '.' transparent, 'g' gold, 'd' dark, 'w' white.
const char *const iconPicture[16] = {
    "................", "......gggg......", "....gggggggg....", "...gggggggggg...",
    "..gggwgggggggg..", "..ggwggggdgggg..", ".ggwgggggdddggg.", ".gggggddgdgdggg.",
    ".gggggddgdgdggg.", ".ggwgggggdddggg.", "..ggwggggdgggg..", "..gggwgggggggg..",
    "...gggggggggg...", "....gggggggg....", "......gggg......", "................",
};

// Alpha sits in the top byte so that putLittleEndian() writes it last: gold, 0xFFE8B020, goes out
// as 20 B0 E8 FF. Characters without a case, '.' among them, become wholly transparent.
uint32_t iconColour(char c) { // 0xAARRGGBB
    switch (c) {
    case 'g':
        return 0xFFE8B020;
    case 'd':
        return 0xFF303848;
    case 'w':
        return 0xFFFFF4D0;
    default:
        return 0x00000000;
    }
}

std::string makeIcon() {
    const uint32_t size = 16;
    // This comes to 1024 bytes of colour and 64 of mask (16 bits make 2 bytes a row, padded to 4).
    // With its 40-byte header the image takes 1128 bytes, and the whole icon 1150.
    const uint32_t pixelBytes = size * size * 4;
    const uint32_t maskBytes = size * 4; // one bit per pixel, rows padded to 32 bits
    const uint32_t imageBytes = 40 + pixelBytes + maskBytes;
    std::string ico;
    putLittleEndian(ico, 0, 2); // reserved
    putLittleEndian(ico, 1, 2); // icon
    putLittleEndian(ico, 1, 2); // one image
    // Width and height have one byte each in this entry, unlike the 4-byte fields of the bitmap
    // header further down.
    ico += static_cast<char>(size);
    ico += static_cast<char>(size);
    ico += std::string(2, '\0'); // no palette, reserved
    putLittleEndian(ico, 1, 2);  // planes
    putLittleEndian(ico, 32, 2); // bits per pixel
    putLittleEndian(ico, imageBytes, 4);
    // The image follows the 6-byte file header and the single 16-byte entry, so it begins at 22; a
    // second entry would move it.
    putLittleEndian(ico, 6 + 16, 4); // offset of the image
    putLittleEndian(ico, 40, 4);     // BITMAPINFOHEADER
    putLittleEndian(ico, size, 4);
    putLittleEndian(ico, size * 2, 4); // the colour and the mask rows
    putLittleEndian(ico, 1, 2);
    putLittleEndian(ico, 32, 2);
    putLittleEndian(ico, 0, 4); // no compression
    putLittleEndian(ico, pixelBytes + maskBytes, 4);
    ico += std::string(16, '\0');                         // resolution and palette counts
    // y is signed because the loop ends when it falls below 0, which an unsigned counter never
    // does.
    for (int y = static_cast<int>(size) - 1; y >= 0; --y) // bottom-up
        for (uint32_t x = 0; x < size; ++x)
            putLittleEndian(ico, iconColour(iconPicture[y][x]), 4); // stored as B, G, R, A
    ico += std::string(maskBytes, '\0'); // the alpha channel decides; the mask shows every pixel
    return ico;
}

// The listen icon: a speaker and two waves in dark grey. '.' transparent, '#' opaque, '+' half.
std::string makeListenIcon() {
    // There must be 13 lines of 22 characters each, as the loop over x and the size passed to
    // makePng() are fixed numbers.
    const char *const picture[13] = {
        "......................", "..........#...........", ".........##.....+.....", "........###..+...+....",
        "..#####.###...+...+...", "..#####.###.+..+..+...", "..#####.###.+..+..+...", "..#####.###.+..+..+...",
        "..#####.###...+...+...", "........###..+...+....", ".........##.....+.....", "..........#...........",
        "......................",
    };
    std::vector<std::string> rows;
    for (const char *line : picture) {
        std::string row;
        for (int x = 0; x < 22; ++x) {
            // Two samples a pixel, as colour type 4 asks. The grey is the same everywhere, so the
            // alpha alone draws the shape.
            row += static_cast<char>(0x40); // grey
            row += static_cast<char>(line[x] == '#' ? 0xFF : line[x] == '+' ? 0xA0 : 0x00);
        }
        rows.push_back(row);
    }
    return makePng(22, 13, 4, rows);
}

// A 13x13 boxed sign: a minus, or a plus when withBar.
std::string makeBoxImage(bool withBar) {
    std::vector<std::string> rows;
    for (int y = 0; y < 13; ++y) {
        std::string row;
        for (int x = 0; x < 13; ++x) {
            // This also holds for outer pixels such as x 1, y 0. frame narrows it to the square
            // from 1 to 11, which leaves a transparent margin one pixel wide.
            const bool border = x == 1 || x == 11 || y == 1 || y == 11;
            const bool inside = x > 1 && x < 11 && y > 1 && y < 11;
            // Both strokes are 5 pixels long, from 4 to 8, and cross at 6, the middle of 0 to 12.
            const bool sign = (y == 6 && x >= 4 && x <= 8) || (withBar && x == 6 && y >= 4 && y <= 8);
            const bool frame = border && x >= 1 && x <= 11 && y >= 1 && y <= 11;
            // The order of the tests matters: the sign's pixels are inside pixels too, so they
            // must be tested before the white ground or the sign would vanish.
            uint32_t rgba = 0x00000000;
            if (frame)
                rgba = 0x808080FF;
            else if (sign)
                rgba = 0x202020FF;
            else if (inside)
                rgba = 0xFFFFFFFF;
            // Red goes first and alpha last, the sample order of colour type 6: 0x202020FF becomes
            // 20 20 20 FF.
            for (int shift = 24; shift >= 0; shift -= 8)
                row += static_cast<char>((rgba >> shift) & 0xFF);
        }
        rows.push_back(row);
    }
    return makePng(13, 13, 6, rows);
}

// Adjacent literals join into one text. Selectors shared with styleV1Text are kept in the same
// order, which makes the two easy to compare when one is changed.
const char styleV2Text[] =
    "body,table,td,pre,textarea,input,select{font-family:arial,helvetica,sans-serif;font-size:9pt;color:#444444}\n"
    "body{margin:0;background-color:#FFFFFF}\n"
    "a:link,a:visited{color:#1F5FA8;text-decoration:none}\n"
    "a:hover{color:#C08A00;text-decoration:underline}\n"
    ".logo{font-size:18pt;font-weight:bold;color:#C08A00}\n"
    ".titlespan{font-size:11pt;font-weight:bold;color:#C08A00}\n"
    ".tsp{font-size:10pt;font-weight:bold;color:#C08A00;background-color:#F2F2F2;border-bottom:1px solid #D8D8D8}\n"
    ".inp{border:1px solid #BBBBBB;background-color:#FFFFFF;color:#333333}\n"
    ".tll{font-weight:bold;color:#555555}\n"
    ".infh{font-weight:bold;color:#C08A00;background-color:#F2F2F2}\n"
    ".infb{color:#444444;background-color:#FAFAFA}\n"
    ".thr{background-color:#E8E8E8}\n"
    ".tnl{color:#555555;padding:2px}\n"
    ".en{border-collapse:collapse}\n"
    ".en td{border:1px solid #DDDDDD;padding:2px 4px}\n"
    ".ent{font-weight:bold;background-color:#F2F2F2}\n"
    "fieldset{border:1px solid #CCCCCC;padding:6px}\n"
    ".submit{border:1px solid #999999;background-color:#EEEEEE;color:#333333;padding:2px 8px}\n"
    "span.default{color:#999999}\n"
    "input:disabled{color:#AAAAAA;background-color:#F4F4F4}\n"
    "font.t{color:#1F5FA8}\n"
    "hr{border:0;border-top:1px solid #DDDDDD}\n"
    "b.e{color:#CC0000}\n"
    "b.d{color:#008800}\n"
    "b.w{color:#C08A00}\n"
    "b.i{color:#1F5FA8}\n";

// Light text on black. The font sizes equal those of styleV2Text, so text keeps its size when a
// page switches sheets.
const char styleV1Text[] =
    "body,table,td,pre,textarea,input,select{font-family:arial,helvetica,sans-serif;font-size:9pt;color:#DDDDDD}\n"
    "body{margin:0;background-color:#000000}\n"
    "a:link,a:visited{color:#6FA8FF;text-decoration:none}\n"
    "a:hover{color:#FFFFFF;text-decoration:underline}\n"
    ".logo{font-size:18pt;font-weight:bold;color:#E03030}\n"
    ".titlespan{font-size:11pt;font-weight:bold;color:#E03030}\n"
    ".tsp{font-size:10pt;font-weight:bold;color:#FFFFFF;background-color:#202020}\n"
    ".inp{border:1px solid #555555;background-color:#111111;color:#DDDDDD}\n"
    ".tll{font-weight:bold;color:#BBBBBB}\n"
    ".infh{font-weight:bold;color:#FFFFFF;background-color:#202020}\n"
    ".infb{color:#DDDDDD;background-color:#101010}\n"
    ".thr{background-color:#181818}\n"
    ".tnl{color:#BBBBBB;padding:2px}\n"
    ".en{border-collapse:collapse}\n"
    ".en td{border:1px solid #333333;padding:2px 4px}\n"
    ".ent{font-weight:bold;background-color:#202020}\n"
    "fieldset{border:1px solid #444444;padding:6px}\n"
    "span.default{color:#888888}\n"
    "input:disabled{color:#666666;background-color:#1A1A1A}\n"
    "font.t{color:#6FA8FF}\n"
    "hr{border:0;border-top:1px solid #333333}\n"
    "b.e{color:#FF3030}\n"
    "b.d{color:#30D030}\n"
    "b.w{color:#FFB030}\n"
    "b.i{color:#6FA8FF}\n";

} // namespace

// Asks every crawler to stay out of the whole site. There is no line end after the last rule.
const std::string &robotsText() {
    static const std::string text = "User-agent:*\r\nDisallow:/";
    return text;
}

const std::string &icon() {
    static const std::string bytes = makeIcon();
    return bytes;
}

// The initialiser calls icon(), so the first call here also builds the plain icon if it is not
// there yet.
const std::string &iconGzip() {
    static const std::string bytes = gzipOf(icon());
    return bytes;
}

const std::string &styleSheetV2() {
    static const std::string text = styleV2Text;
    return text;
}

const std::string &styleSheetV2Gzip() {
    static const std::string bytes = gzipOf(styleSheetV2());
    return bytes;
}

const std::string &styleSheetV1() {
    static const std::string text = styleV1Text;
    return text;
}

const std::string &styleSheetV1Gzip() {
    static const std::string bytes = gzipOf(styleSheetV1());
    return bytes;
}

const std::string &listenIconPng() {
    static const std::string bytes = makeListenIcon();
    return bytes;
}

const std::string &listenIconImage() {
    // The PNG travels inside the page as base64, so a browser needs no further request to show it.
    static const std::string element = "<img border=\"0\" title=\"Listen to Stream\" alt=\"Listen to Stream\" "
                                       "style=\"vertical-align:middle\" src=\"data:image/png;base64," +
                                       base64Encode(listenIconPng()) + "\">";
    return element;
}

// The box with a minus; expandImage() adds the upright bar that makes it a plus.
const std::string &collapseImage() {
    static const std::string bytes = makeBoxImage(false);
    return bytes;
}

const std::string &expandImage() {
    static const std::string bytes = makeBoxImage(true);
    return bytes;
}

} // namespace builtinResources
