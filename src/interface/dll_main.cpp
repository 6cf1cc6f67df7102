// SPDX-License-Identifier: Apache-2.0
// The library entry point of zel.dll. The library keeps no state, so there is
// nothing to set up or tear down for any reason code.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
