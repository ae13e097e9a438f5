#include <windows.h>

int quillmere_process_entry();

// A windowed program: the command line is read again through GetCommandLineW.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return quillmere_process_entry(); }
