// A stand-in worker for the unload test: it only has to exist long enough
// to be created, and be ended by the library.
#include <windows.h>

int main() {
    Sleep(10000);
    return 0;
}
