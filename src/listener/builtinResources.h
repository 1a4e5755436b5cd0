#pragma once
// The resources the program carries itself: the robots text, the site icon (with its gzip form), the two style
// sheets (with theirs), the listen icon of the status pages and the two images of the setup pages. Every page of
// the server (the administration's too) refers to them by the URL paths below, and may serve the bytes itself.
// Each resource is built once, on first use (thread-safe), and never changes afterwards.

#include <string>

namespace builtinResources {

// Where the front door serves them.
constexpr const char robotsPath[] = "/robots.txt";
constexpr const char iconPath[] = "/favicon.ico";
constexpr const char styleSheetPath[] = "/index.css";
constexpr const char collapseImagePath[] = "/collapse.png";
constexpr const char expandImagePath[] = "/expand.png";

// "User-agent:*\r\nDisallow:/".
const std::string &robotsText();

// A Windows icon holding one 16x16 image of 32 bits per pixel, and the gzip form of those same bytes.
const std::string &icon();
const std::string &iconGzip();

// The light ("v2") and the dark ("v1") style sheet, each with its gzip form. Both define every class the pages use.
const std::string &styleSheetV2();
const std::string &styleSheetV2Gzip();
const std::string &styleSheetV1();
const std::string &styleSheetV1Gzip();

// The 22x13 listen icon (8-bit grey with alpha), as PNG bytes and as the image element the pages embed
// ("data:image/png;base64," + the bytes, border 0, title and alt "Listen to Stream").
const std::string &listenIconPng();
const std::string &listenIconImage();

// The 13x13 PNG images of the setup pages' foldable sections.
const std::string &collapseImage();
const std::string &expandImage();

} // namespace builtinResources
