#pragma once
// The ODBC headers. Windows' own take their basic types from windows.h, which must come first.

#if defined(_WIN32)
#include <windows.h>
#endif

#include <sql.h>
#include <sqlext.h>
