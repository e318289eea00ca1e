// Forced into the native build of TrelmIPC's portable files: the export and
// calling-convention words of TrelmIPC.h have no meaning on Linux.
#pragma once

#define __declspec(x)
#define __cdecl
