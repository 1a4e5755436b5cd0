#pragma once
// The directory (YP) client. Not built yet: nothing is installed, so the streams and the shutdown get the absent
// client's answers of directoryLink.

#include "stream/directoryLink.h"

class yp2 : public directoryLink {};
