// Error messages are one line each, whatever the arguments they echo: control
// characters (a newline in a file name, an escape sequence) and bytes that are
// not UTF-8 are shown escaped (printable() and echo() of output/text.h).
#pragma once

#include "output/text.h"
