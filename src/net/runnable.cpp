#include "net/runnable.h"

// Out of line so that the vtable of every runnable lives in one object file.
runnable::~runnable() = default;
