/*
 * Holds the images of the administration pages as base64 PNG data URIs, ready to be put into the
 * src attribute of an img element. The header has to be included here: a const array at namespace
 * scope is private to its source file unless an extern declaration comes first.
 */
#include "admin/pages/pageIcons.h"

namespace pageIcons {

// The adjacent literals are joined by the compiler, so the URI contains no line breaks; a comma
// between them would break the definition.
const char v1Client[] = "data:image/"
                        "png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAIklEQVR42mPQIBEwALFb3gki0QBq+"
                        "A8GoxoGWsOAJw2SAAAva1cw5nebQQAAAABJRU5ErkJggg==";
const char v2Client[] = "data:image/"
                        "png;base64,"
                        "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAI0lEQVR42mPQIBEwgIgFAcSigdDwHwww2aMa6KthsCQNUg"
                        "AALaAvMD00jx4AAAAASUVORK5CYII=";
const char solwenClient[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAALklEQVR42mPQIBEwAPGJCjki0RDT8P//f2I1/"
    "EcF1NbwHxsYWCeRE0qDIaZJAgArh1crH4zKMQAAAABJRU5ErkJggg==";
const char html5Client[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAIklEQVR42mPQIBEwAPGdAGIR/"
    "TX8xwEG0EnDQcMQDlaSAAD13jsQT4hPYgAAAABJRU5ErkJggg==";
// Shown in addition to a client icon, not instead of one: clientTypeIcon puts it in front when bit
// 0x04 is set.
const char relayConnection[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAJklEQVR42mPQIBEwAHGFzQIi0YjR8P//"
    "fypp+I8XDIiThnbEkQQAxa03vpp6yJUAAAAASUVORK5CYII=";
const char icecastClient[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAASUlEQVR42mPQIBEwALHNqhNEIso0/P//"
    "n2QbCOrB4iT8erD7AY8enJ7GpQdfKGHVQyBYMfUQjgc0PURFHLIeYmMaroduaYkkAAD28nJ+RVDgLwAAAABJRU5ErkJggg==";
const char vlcClient[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAMklEQVR42mPQIBEwAPGHHgYi0QBq+A8GNNPwHwnQQMN/"
    "DEBVDf9xAOwa/uMFg10DSQAA8juraIA9MecAAAAASUVORK5CYII=";
const char foobarClient[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAMklEQVR42mPQIBEwAHEU0YAaGv7//"
    "4+VjV0DLtVwNooGgqpx+gGPq0b9QLIfaJmWSAIAiiEbP5Sut0cAAAAASUVORK5CYII=";
// Used by listenIcon, which wraps it in a link to the stream's playlist. The text goes into a
// double-quoted attribute unescaped, so a replacement must contain no double quote.
const char listen[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAM0lEQVR42mPQIBEwALFckw2RaEA0/P//"
    "n2QNePTg1IBLGwENmNqorYFmnh5sMU2UBpIAAEox++sVbn01AAAAAElFTkSuQmCC";
const char streamArtwork[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAJ0lEQVR42mPQIBEwAPE0mzwiEf01/"
    "McB8GnANHVUA6XBOniSBkkAAPqEQdwaHWoSAAAAAElFTkSuQmCC";
const char playingArtwork[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAKUlEQVR42mPQIBEwALGNzTQiEf01/P//"
    "HyuJzwb8ekZtIMeGwZM0SAIAPcIoyAEVksoAAAAASUVORK5CYII=";

} // namespace pageIcons
