// Entry point of the kolvant executable; the run itself lives in the library.
#include "cli/cli.h"
#include "pe/pe.h"

int main(int argc, char** argv) {
  int code = run_kolvant(argc, argv);
  leave_export_entries_to_exit();
  return code;
}
