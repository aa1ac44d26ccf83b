#include "support/cli_text.h"

#include "version.h"

std::string banner_text() {
  // KOLVANT_VERSION_TEXT has to be a string literal, because it is joined to its neighbours at
  // compile time.
  return "\nTarnwick (Kolvant) " KOLVANT_VERSION_TEXT "\n----------------------------------------\n";
}

std::string usage_text(const std::string& program) {
  return "usage:\n    " + program +
         " [options] <filename>\n"
         "where <filename> should be the input PE file, and [options] are:\n"
         "    -v,--verbose             Verbose console output mode\n"
         "    -x,--extract             Extract data from input file\n"
         "    --read-exports           With -x: write the image's exports to the .MAP file\n"
         "    -o<file>,--output<file>  Output file name\n"
         "    -n<text>,--modname<text> Module name for export table\n"
         "    -m<file>,--map<file>     Input .MAP file name\n"
         "    -r<file>,--rmap<file>    Input .RMAP file name\n"
         "    -f<file>,--def<file>     Output .DEF file name\n"
         "    -p<text>,--prefix<text>  Function names prefix\n"
         "    -a,--aliases             Allow several names on one address\n"
         "    -k,--keep-exports        Keep the image's exports and add the .MAP's to them\n"
         "    -e<format>,--deff<format> .DEF output format: mslib, or anything else for the default\n"
         "    --entry<value>           Entry point of the image: none, SSSS:OOOOOOOO or a .MAP name\n"
         "    -h,--help                Show this text\n"
         "    --version                Show the version banner\n";
}
