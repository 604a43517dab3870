// The symbolic name of an errno value ("ECONNRESET"), for log lines that say
// why a socket call failed. A reader on a cluster greps for the name; the
// strerror text differs between C libraries and locales.
#pragma once

#include <string>

// "ECONNRESET" for ECONNRESET; "errno 1234" for a value this table lacks.
std::string Errno_Name(int error);
