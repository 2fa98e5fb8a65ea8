/* A stand-in for R.dll beside load.exe: every function quorvel.dll and
   caller.dll import from R.dll is stub_function, which ends the process, as
   no R runs here to answer it; every datum is stub_data. R_FindSymbol alone
   answers, with quorvel.dll's exports, as the header's lookup needs. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void* stub_data[64];

void stub_function(void) {
    fputs("R.dll: a function of R's was called\n", stderr);
    exit(70);
}

FARPROC R_FindSymbol(const char* name, const char* package, void* symbol) {
    (void)symbol;
    if (strcmp(package, "quorvel") != 0) return NULL;
    HMODULE dll = GetModuleHandleA("quorvel.dll");
    return dll == NULL ? NULL : GetProcAddress(dll, name);
}
