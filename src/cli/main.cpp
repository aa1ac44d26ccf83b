// Entry point of the kolvant executable; the run itself lives in the library.
#include "cli/cli.h"
#include "pe/pe.h"

int main(int argc, char** argv) { return run_kolvant(argc, argv); }
