// Entry point of the kolvant executable; the run itself lives in the library.
// On Windows the arguments come as UTF-16, since the narrow vector holds
// them in the ANSI code page, which cannot spell every file name.
#include "cli/cli.h"
#include "io/platform_files.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  prepare_console_output();
  return run_kolvant(argc, utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv) { return run_kolvant(argc, argv); }
#endif
