// The pure pieces behind the public pages: the answer assembly and its guards, the playlist bodies, the statistics
// writers, the setup-mode guard and file resolution, and the built-in resources.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "config/configTestSupport.h"
#include "listener/builtinResources.h"
#include "listener/pages/pageAnswer.h"
#include "listener/pages/playlists.h"
#include "listener/pages/setupPages.h"
#include "listener/pages/songFeeds.h"
#include "listener/pages/statsFeeds.h"

namespace {

// Inflates one gzip stream in a single call into a fixed buffer of 64 KiB. Input that is damaged,
// cut short or too large for the buffer does not reach Z_STREAM_END and gives an empty string, so
// a comparison with real content fails instead of passing on a partial result.
std::string gunzip(const std::string &packed) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; with plain
    // MAX_WBITS it would expect the zlib wrapper and reject gzip data.
    inflateInit2(&z, 16 + MAX_WBITS);
    std::string out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    // Cuts the buffer down to the bytes inflate wrote; otherwise the zero padding would count as
    // part of the result.
    out.resize(z.total_out);
    inflateEnd(&z);
    return r == Z_STREAM_END ? out : "";
}

// PNG stores its integers with the most significant byte first, so the bytes 0, 0, 1, 2 give 258.
// The caller must make sure that four bytes exist from the offset on. The cast to unsigned char
// keeps a byte of 0x80 or more from being sign-extended over the higher bits.
uint32_t bigEndian32(const std::string &s, std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// A name is taken whole or refused; nothing is stripped to make it fit. The rows allow a letter,
// underscore or dollar in front, digits and dots after that, and 64 bytes at most: an underscore
// with 63 letters passes, with 64 it fails.
TEST(PageAnswer, CallbackIsReflectedOnlyAsAPlainScriptName) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"cb", "cb"},
        {"jQuery_12.x$", "jQuery_12.x$"},
        {"$", "$"},
        {"_" + std::string(63, 'a'), "_" + std::string(63, 'a')},
        {"_" + std::string(64, 'a'), ""}, // 65 bytes
        {"", ""},
        {"1cb", ""},
        {".cb", ""},
        {"alert(1)", ""},
        {"cb;evil", ""},
        {"cb\r\nX:1", ""},
        {"c b", ""},
        {"caf\xC3\xA9", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, pageAnswer::safeCallback(c.in)) << c.in;
        // A refused name does not fail the request but drops the wrapper: "cb" gives cb([]), while
        // "1cb" gives the bare [].
        EXPECT_EQ(c.want.empty() ? "[]" : c.want + "([])", pageAnswer::jsonpWrapped(c.in, "[]")) << c.in;
    }
}

// A colon must be followed by a numeric port in range, so "x:", "x:8a" and "x:99999" (above 65535)
// fail. An IPv6 address needs its brackets, because in a bare "::1" the colons could not be told
// from a port separator. One trailing dot is fine, an empty label as in "a..b" is not.
TEST(PageAnswer, HostsForUrlsAreNamesOrAddressesWithAnOptionalPort) {
    struct Case {
        const char *in;
        bool ok;
    } cases[] = {
        {"radio.example", true}, {"radio.example:8000", true},
        {"10.0.0.1", true},      {"[::1]", true},
        {"[::1]:80", true},      {"localhost.", true},
        {"a-b.c", true},         {"", false},
        {"a b", false},          {"a/b", false},
        {"a\"b", false},         {"x:", false},
        {"x:99999", false},      {"x:8a", false},
        {"-a.b", false},         {"a..b", false},
        {"::1", false},          {"[::1", false},
        {"a\r\nb", false},       {"<script>", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.ok, pageAnswer::isHostWithOptionalPort(c.in)) << c.in;
    // Consists of valid characters throughout, so it is the length that gets it refused.
    EXPECT_FALSE(pageAnswer::isHostWithOptionalPort(std::string(256, 'a')));
}

TEST(PageAnswer, BodyIsCompressedOnlyWhenAcceptedAndSmaller) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\n";
    const std::string big(1000, 'a');
    // The caller's head ends after its last header line; withBody adds the length and the blank
    // line itself.
    EXPECT_EQ(head + "Content-Length:1000\r\n\r\n" + big, pageAnswer::withBody(head, big, false));
    const std::string packed = pageAnswer::withBody(head, big, true);
    // Finding the text at position 0 pins the order: the head unchanged, then the encoding, then
    // the length.
    ASSERT_EQ(0u, packed.find(head + "Content-Encoding:gzip\r\nContent-Length:"));
    // The body starts four bytes after the start of the blank line's CR LF CR LF. Unpacking it
    // proves that the compressed bytes still carry the full text.
    EXPECT_EQ(big, gunzip(packed.substr(packed.find("\r\n\r\n") + 4)));
    EXPECT_EQ(head + "Content-Length:2\r\n\r\nab", pageAnswer::withBody(head, "ab", true)); // gzip would grow it
}

// The stream's own address is the first entry and the backups follow, so two backups give
// NumberOfEntries=3. The line-based formats, pls and m3u, drop CR and LF from names and addresses,
// while the XML ones keep them and escape markup characters instead.
TEST(Playlists, BodiesFollowNameBackupsAndContentType) {
    playlists::target base;
    base.sid = 3;
    base.host = "h";
    base.port = 8000;
    base.path = "/stream/3/";
    playlists::target named = base;
    named.name = "R&B \"Hits\"\r\n";
    named.streamUrl = "http://r.example/?a=1&b=2";
    named.backups = {"http://b1:80/x\r\nFile9=evil", "http://b2/<y>"};
    playlists::target qxv = base;
    // Makes the stream's address end in ";stream.qxv", as the pls and asx rows show.
    qxv.qxv = true;
    playlists::target emptyBackup = base;
    // An empty first backup ends the list: the address after it is left out and the entry count
    // stays at 1.
    emptyBackup.backups = {"", "http://ignored/"};
    struct Case {
        const char *what;
        playlists::format f;
        // Refers to the targets declared above the table, which outlive the loop, so nothing is
        // copied for a row.
        const playlists::target &t;
        std::string want;
    } cases[] = {
        {"pls no name", playlists::format::pls, base,
         "[playlist]\nNumberOfEntries=1\nFile1=http://h:8000/stream/3/\nLength1=-1\nVersion=2"},
        {"pls backups", playlists::format::pls, named,
         "[playlist]\nNumberOfEntries=3\nFile1=http://h:8000/stream/3/\nTitle1=R&B \"Hits\"\nLength1=-1\n"
         "File2=http://b1:80/xFile9=evil\nTitle2=R&B \"Hits\"\nLength2=-1\nFile3=http://b2/<y>\nTitle3=R&B "
         "\"Hits\"\nLength3=-1\nVersion=2"},
        {"pls qxv", playlists::format::pls, qxv,
         "[playlist]\nNumberOfEntries=1\nFile1=http://h:8000/stream/3/;stream.qxv\nLength1=-1\nVersion=2"},
        {"pls empty first backup", playlists::format::pls, emptyBackup,
         "[playlist]\nNumberOfEntries=1\nFile1=http://h:8000/stream/3/\nLength1=-1\nVersion=2"},
        {"m3u backups", playlists::format::m3u, named,
         "#EXTM3U\n#EXTINF:-1,R&B \"Hits\"\nhttp://h:8000/stream/3/\n#EXTINF:-1,R&B \"Hits\"\n"
         "http://b1:80/xFile9=evil\n#EXTINF:-1,R&B \"Hits\"\nhttp://b2/<y>"},
        {"asx qxv", playlists::format::asx, qxv,
         "<asx version=\"3.0\">\n<entry>\n<ref href=\"http://h:8000/stream/3/;stream.qxv\"/>\n</entry></asx>"},
        {"asx backups", playlists::format::asx, named,
         "<asx version=\"3.0\">\n<title>R&amp;B &quot;Hits&quot;\r\n</title>\n<entry>\n<title>R&amp;B "
         "&quot;Hits&quot;\r\n</title>\n<ref href=\"http://h:8000/stream/3/\"/>\n</entry>\n<entry>\n<title>R&amp;B "
         "&quot;Hits&quot;\r\n</title>\n<ref "
         "href=\"http://b1:80/x\r\nFile9=evil\"/>\n</entry>\n<entry>\n<title>R&amp;B "
         "&quot;Hits&quot;\r\n</title>\n<ref href=\"http://b2/&lt;y&gt;\"/>\n</entry>\n</asx>"},
        {"qtl points at the pls by id", playlists::format::qtl, base,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?quicktime type=\"application/x-quicktime-media-link\"?><embed "
         "autoplay=\"true\" controller=\"true\" quitwhendone=\"false\" loop=\"false\" "
         "src=\"http://h:8000/listen.pls?sid=3\" />"},
        {"xspf backups", playlists::format::xspf, named,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\"><title>"
         "R&amp;B &quot;Hits&quot;\r\n</title><info>http://r.example/?a=1&amp;b=2</info><trackList><track><location>"
         "http://h:8000/stream/3/</location><title>R&amp;B &quot;Hits&quot;\r\n</title></track>\n<track><location>"
         "http://b1:80/x\r\nFile9=evil</location>\n<title>R&amp;B &quot;Hits&quot;\r\n</title>\n</track>\n<track>"
         "<location>http://b2/&lt;y&gt;</location>\n<title>R&amp;B &quot;Hits&quot;\r\n</title>\n</track>\n"
         "</trackList></playlist>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, playlists::body(c.f, c.t)) << c.what;
}

// The candidates are tried in a fixed order, and one that is empty or not a valid host is passed
// over. In the fifth row both "bad host" and the request's a"b fail, which leaves server.example.
// The directory address counts for a public stream alone, as the second row shows.
TEST(Playlists, HostIsTheDirectoryAddressTheRequestHostOrTheServerAddress) {
    struct Case {
        bool isPublic;
        const char *directory, *request, *want;
    } cases[] = {
        {true, "1.2.3.4", "req.example", "1.2.3.4"},  {false, "1.2.3.4", "req.example", "req.example"},
        {true, "", "req.example", "req.example"},     {true, "", "", "server.example"},
        {true, "bad host", "a\"b", "server.example"}, {false, "", "evil/<x>", "server.example"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, playlists::playlistHost(c.isPublic, c.directory, c.request, "server.example"))
            << c.directory << " " << c.request;
}

TEST(StatsFeeds, OptionalItemsAppearOnlyUnderTheirConditions) {
    statsFeeds::streamItems s;
    s.sid = 3;
    s.maxListeners = 32;
    s.icq = "123";
    // This text counts as no value: the VEK element is left out entirely, not written with "N/A"
    // inside.
    s.vek = "N/A";
    s.songUrl = "http://s/?a&b";
    s.songTitle = "A <b> \"c\"";
    s.bitrate = 64;
    s.path = "/stream/3/";
    const std::string xml = statsFeeds::oneStreamXML(s);
    EXPECT_NE(std::string::npos, xml.find("<ICQ>123</ICQ>"));
    EXPECT_EQ(std::string::npos, xml.find("<VEK>"));
    EXPECT_EQ(std::string::npos, xml.find("<DJ>"));
    EXPECT_NE(std::string::npos, xml.find("<SONGURL>http://s/?a&amp;b</SONGURL>"));
    EXPECT_NE(std::string::npos, xml.find("<SONGTITLE>A &lt;b&gt; &quot;c&quot;</SONGTITLE>"));
    EXPECT_EQ(std::string::npos, xml.find("<STREAMSOURCE>")); // neither connected nor passOk
    EXPECT_EQ(std::string::npos, xml.find("<STREAMUPTIME>"));
    // Checks the order as well as the values, since the two elements must stand next to each
    // other.
    EXPECT_NE(std::string::npos, xml.find("<STREAMPATH>/stream/3/</STREAMPATH><BITRATE>64</BITRATE>"));
    // The same items are used again, now with a source, so the source address and uptime that were
    // missing above have to appear.
    s.connected = true;
    s.passOk = true;
    s.source = "10.1.1.1";
    s.uptime = 5;
    const std::string json = statsFeeds::oneStreamJSON(s);
    // JSON escapes the quotes but leaves the angle brackets as they are, unlike the XML form of
    // the same title above.
    EXPECT_NE(std::string::npos, json.find("\"songtitle\":\"A <b> \\\"c\\\"\""));
    EXPECT_NE(std::string::npos, json.find("\"streamsource\":\"10.1.1.1\",\"streampath\""));
    // Pins the value types too: the uptime is a bare number, the bitrate a quoted string.
    EXPECT_NE(std::string::npos, json.find("\"streamuptime\":5,\"bitrate\":\"64\""));

    statsFeeds::serverTotals none;
    // With no streams the key is left out altogether, not written as an empty array.
    EXPECT_EQ(std::string::npos, statsFeeds::allStreamsJSON(none, {}).find("\"streams\""));
    statsFeeds::serverTotals one;
    one.totalStreams = 1;
    EXPECT_NE(std::string::npos,
              statsFeeds::allStreamsJSON(one, {s}).find("\"streams\":[{\"id\":3,\"currentlisteners\""));
    EXPECT_NE(std::string::npos, statsFeeds::allStreamsXML(one, {s}).find("<STREAM id=\"3\"><CURRENTLISTENERS>"));

    // Stream 1 without a configured path sits at the root, another stream gets /stream/ and its
    // number. A configured path replaces either and receives a leading slash if it lacks one.
    EXPECT_EQ("/", statsFeeds::streamPath(1, ""));
    EXPECT_EQ("/stream/3/", statsFeeds::streamPath(3, ""));
    EXPECT_EQ("/radio", statsFeeds::streamPath(3, "radio"));
}

TEST(SongFeeds, ArtTypesKnownCodesOnly) {
    const char *want[] = {"image/jpeg", "image/png", "image/bmp", "image/gif", "", ""};
    // Runs parallel to the wanted types above, so the two arrays and the loop's 6 must change
    // together. The codes 4 and -1 lie just outside the known range and give an empty type.
    const int codes[] = {0, 1, 2, 3, 4, -1};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(want[i], songFeeds::artContentType(codes[i])) << codes[i];
}

TEST(SetupGuard, OnlyLoopbackOrTheLocalAddressAndAMatchingOrigin) {
    struct Case {
        std::map<std::string, std::string> headers;
        bool ok;
    } cases[] = {
        {{}, true},
        {{{"host", "127.0.0.1:8000"}}, true},
        {{{"host", "127.0.0.5"}}, true},
        {{{"host", "localhost:8000"}, {"origin", "http://localhost:8000"}}, true},
        {{{"host", "[::1]:8000"}}, true},
        {{{"host", "192.168.1.9:8000"}}, true},
        {{{"host", "192.168.1.9:8001"}}, false},
        {{{"host", "192.168.1.9"}}, false}, // the port is 8000, not 80
        {{{"host", "evil.example"}}, false},
        {{{"host", "127.0.0.1.evil.example"}}, false},
        {{{"host", "127.0.0.1."}}, false},
        {{{"host", "127.1"}}, false},
        {{{"host", ".127.0.0.1"}}, false},
        {{{"host", "127.0.0.1:8000"}, {"origin", "http://evil.example"}}, false},
        {{{"host", "127.0.0.1:8000"}, {"origin", "null"}}, false},
        {{{"origin", "http://evil.example"}}, true}, // no Host: not a browser
    };
    for (const Case &c : cases) {
        // Looked up for the failure message, because rows without a Host header would otherwise
        // dereference the end of the map.
        const auto host = c.headers.find("host");
        EXPECT_EQ(c.ok, setupPages::requestAllowed(c.headers, "192.168.1.9", 8000))
            << (host == c.headers.end() ? "(no host)" : host->second);
    }
}

TEST(SetupFiles, OnlyRegularFilesInsideTheFolder) {
    configTest::scratchDir dir;
    const std::string base = dir.path() + "/";
    ASSERT_EQ(0, ::mkdir((base + "setup").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((base + "setup/sub").c_str(), 0755));
    // The name begins with "setup", so a check that compares path prefixes without the separator
    // would take this folder for part of the real one.
    ASSERT_EQ(0, ::mkdir((base + "setupx").c_str(), 0755));
    configTest::writeFile(base + "setup/a.js", "a");
    configTest::writeFile(base + "setup/sub/b.txt", "b");
    configTest::writeFile(base + "setupx/c.txt", "c");
    configTest::writeFile(base + "outside.txt", "o");
    // A relative link is resolved from the folder that holds it, so this one leads out of setup to
    // the file beside it.
    ASSERT_EQ(0, ::symlink("../outside.txt", (base + "setup/out.txt").c_str()));
    ASSERT_EQ(0, ::symlink("a.js", (base + "setup/in.js").c_str()));
    // A link that stays inside is followed and the real file's path comes back, so /in.js gives
    // a.js. Dot segments are refused even where they would end inside, as in /sub/../a.js.
    // Folders, backslashes, missing files and paths without a leading slash give an empty string.
    struct Case {
        const char *path;
        std::string want;
    } cases[] = {
        {"/a.js", base + "setup/a.js"},
        {"/sub/b.txt", base + "setup/sub/b.txt"},
        {"/in.js", base + "setup/a.js"},
        {"/out.txt", ""},
        {"/../outside.txt", ""},
        {"/../setupx/c.txt", ""},
        {"/./a.js", ""},
        {"/sub/../a.js", ""},
        {"/sub", ""},
        {"/", ""},
        {"a.js", ""},
        {"/sub\\b.txt", ""},
        {"/missing.js", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, setupPages::resolveInside(base, "setup", c.path)) << c.path;
    // The length of 7 keeps the zero byte and the x after it in the string. A C file call would
    // stop at the zero and find the existing a.js, so the resolver has to refuse the path itself.
    EXPECT_EQ("", setupPages::resolveInside(base, "setup", std::string("/a.js\0x", 7)));

    // The page address picks the folder: /setup and /builder have one each, an unrelated address
    // gets none. With no address, /setup.txt is still found by its own path.
    EXPECT_EQ("setup", setupPages::folderFor("http://h:8000/setup", "/x.js"));
    EXPECT_EQ("config_builder", setupPages::folderFor("http://h:8000/builder", "/x.js"));
    EXPECT_EQ("setup", setupPages::folderFor("", "/setup.txt"));
    EXPECT_EQ("", setupPages::folderFor("http://other/", "/x.js"));
}

TEST(BuiltinResources, IconSheetsAndImagesAreWhatTheyClaim) {
    const std::string &icon = builtinResources::icon();
    // The sum is 6 + 16 + 40 + 1024 + 64 = 1150 bytes; the mask has one bit per pixel with its 16
    // rows padded to 4 bytes each.
    ASSERT_EQ(1150u, icon.size()); // header, one entry, the 40-byte bitmap header, 16x16x4 pixels, the mask
    // The explicit length is needed because the literal contains zero bytes and would otherwise
    // end at the first. After the type and count fields come width and height, both 16.
    EXPECT_EQ(std::string("\0\0\1\0\1\0\x10\x10", 8), icon.substr(0, 8));
    EXPECT_EQ(icon, gunzip(builtinResources::iconGzip()));
    // The packed sheets are stored apart from the plain ones, so this comparison catches a change
    // made to just one of them.
    EXPECT_EQ(builtinResources::styleSheetV1(), gunzip(builtinResources::styleSheetV1Gzip()));
    EXPECT_EQ(builtinResources::styleSheetV2(), gunzip(builtinResources::styleSheetV2Gzip()));
    for (const char *selector : {"a:link", "a:hover", ".logo", ".tsp", ".thr", ".tnl", ".en td", "b.e", "b.d"}) {
        EXPECT_NE(std::string::npos, builtinResources::styleSheetV1().find(selector)) << selector;
        EXPECT_NE(std::string::npos, builtinResources::styleSheetV2().find(selector)) << selector;
    }
    EXPECT_NE(std::string::npos, builtinResources::styleSheetV2().find(".submit"));

    struct Case {
        const std::string &png;
        uint32_t width, height;
        // In PNG, 4 is greyscale with alpha and 6 is true colour with alpha.
        char colourType;
    } images[] = {
        {builtinResources::listenIconPng(), 22, 13, 4},
        {builtinResources::collapseImage(), 13, 13, 6},
        {builtinResources::expandImage(), 13, 13, 6},
    };
    for (const Case &c : images) {
        // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum
        // 4). Having more than 33 makes the fixed offsets below valid, and ASSERT stops the test
        // before they are read otherwise.
        ASSERT_GT(c.png.size(), 33u);
        EXPECT_EQ("\x89PNG\r\n\x1a\n", c.png.substr(0, 8));
        EXPECT_EQ("IHDR", c.png.substr(12, 4));
        // IHDR data starts at 8 + 4 + 4 = 16: width at 16, height at 20, bit depth at 24, colour
        // type at 25.
        EXPECT_EQ(c.width, bigEndian32(c.png, 16));
        EXPECT_EQ(c.height, bigEndian32(c.png, 20));
        EXPECT_EQ(c.colourType, c.png[25]);
        // The closing chunk carries no data, so the file's last eight bytes are its type and
        // checksum.
        EXPECT_EQ("IEND", c.png.substr(c.png.size() - 8, 4));
    }
    EXPECT_NE(builtinResources::collapseImage(), builtinResources::expandImage());
    EXPECT_EQ(0u, builtinResources::listenIconImage().find("<img border=\"0\" title=\"Listen to Stream\""));
}

} // namespace
