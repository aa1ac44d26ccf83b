// The command line: the option table, the options record with its default
// names, and the banner and usage texts.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "cli/cli.h"
#include "io/file_names.h"
#include "io/messages.h"
#include "version.h"

const char* const kolvant_version = KOLVANT_VERSION_TEXT;

// Static storage lets the prefix stay a valid empty text after clearing. The prefix field is a
// plain pointer that the record doesn't own, so nothing frees what it points at.
static const char empty_prefix[] = "";

// Long-only options: values outside the range of short option letters.
constexpr int OPTION_HELP = 0x100;
constexpr int OPTION_VERSION = 0x101;
constexpr int OPTION_READ_EXPORTS = 0x102;
constexpr int OPTION_ENTRY = 0x103;

static const struct option long_options[] = {{"verbose", 0, nullptr, 'v'},
                                             {"extract", 0, nullptr, 'x'},
                                             {"output", 1, nullptr, 'o'},
                                             {"modname", 1, nullptr, 'n'},
                                             {"map", 1, nullptr, 'm'},
                                             {"def", 1, nullptr, 'f'},
                                             {"prefix", 1, nullptr, 'p'},
                                             {"rmap", 1, nullptr, 'r'},
                                             {"deff", 1, nullptr, 'e'},
                                             {"help", 0, nullptr, OPTION_HELP},
                                             {"version", 0, nullptr, OPTION_VERSION},
                                             {"read-exports", 0, nullptr, OPTION_READ_EXPORTS},
                                             {"aliases", 0, nullptr, 'a'},
                                             {"entry", 1, nullptr, OPTION_ENTRY},
                                             {"keep-exports", 0, nullptr, 'k'},
                                             {nullptr, 0, nullptr, 0}};

// Copies the terminator too: "abc" has length 3 and takes 4 bytes. A failed allocation gives null
// instead of an exception, and the caller owns the result.
static std::unique_ptr<char[]> copy_text(const char* text) {
  std::size_t length = std::strlen(text);
  std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
  if (copy) std::memcpy(copy.get(), text, length + 1);
  return copy;
}

void clear_prog_options(prog_options& opts) {
  opts.inpfname.reset();
  opts.outfname.reset();
  opts.mapfname.reset();
  opts.deffname.reset();
  opts.rmapfname.reset();
  opts.modname.reset();
  opts.deffmt.reset();
  opts.funcpfx = empty_prefix;
  opts.map_named = false;
  opts.read_exports = false;
  opts.aliases = false;
  opts.entry = nullptr;
  opts.keep_exports = false;
  opts.modname_named = false;
}

void free_prog_options(prog_options& opts) { clear_prog_options(opts); }

int load_command_line_options(prog_options& opts, int argc, char** argv) {
  clear_prog_options(opts);
  for (;;) {
    int option = getopt_long(argc, argv, "hvxo:m:f:n:p:r:e:ak", long_options, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'v':
        verbose = 1;
        break;
      case 'x':
        extract = 1;
        break;
      case 'o':
        opts.outfname = copy_text(optarg);
        break;
      case 'n':
        opts.modname = copy_text(optarg);
        opts.modname_named = true;
        break;
      case 'm':
        opts.mapfname = copy_text(optarg);
        opts.map_named = true;
        break;
      case 'f':
        opts.deffname = copy_text(optarg);
        break;
      case 'p':
        opts.funcpfx = optarg;
        break;
      case 'r':
        opts.rmapfname = copy_text(optarg);
        break;
      case 'e':
        opts.deffmt = copy_text(optarg);
        break;
      case OPTION_READ_EXPORTS:
        opts.read_exports = true;
        break;
      case 'a':
        opts.aliases = true;
        break;
      case OPTION_ENTRY:
        opts.entry = optarg;
        break;
      case 'k':
        opts.keep_exports = true;
        break;
      case 'h':
      case OPTION_HELP:
        return OPTIONS_HELP;
      case OPTION_VERSION:
        return OPTIONS_VERSION;
      default:
        return 0;  // getopt_long has already explained why
    }
  }
  bool name_ok = false;
  if (optind < argc) {
    opts.inpfname = copy_text(argv[optind]);
    ++optind;
    name_ok = opts.inpfname != nullptr && optind >= argc;
  }
  if (!name_ok) {
    std::puts("Incorrectly specified input file name.");
    return 0;
  }
  // Without -x the run would rebuild the image (and may replace the input
  // file) where the user asked only to read it.
  if (opts.read_exports && !extract) {
    std::puts("The option --read-exports works only with -x (extract mode).");
    return 0;
  }
  // Extract mode writes no image, so an entry point would be dropped unseen.
  if (opts.entry != nullptr && extract) {
    std::puts("The option --entry works only without -x (extract mode writes no image).");
    return 0;
  }
  // Extract mode writes no export directory, so there is nothing to keep.
  if (opts.keep_exports && extract) {
    std::puts("The option -k (--keep-exports) works only without -x (extract mode).");
    return 0;
  }
  if (!opts.outfname) opts.outfname = file_name_change_extension(opts.inpfname.get(), "dll");
  if (!opts.mapfname) opts.mapfname = file_name_change_extension(opts.inpfname.get(), "map");
  if (!opts.deffname) opts.deffname = file_name_change_extension(opts.outfname.get(), "def");
  if (!opts.modname) opts.modname = file_name_strip_to_body(opts.outfname.get());
  return 1;
}

// For `--version` this banner is the whole answer; run_kolvant prints nothing after it.
int show_head() {
  std::printf("\nTarnwick (Kolvant) %s\n", kolvant_version);
  std::puts("----------------------------------------");
  return 0;
}

int show_usage(const char* path) {
  std::unique_ptr<char[]> program = file_name_strip_path(path ? path : "kolvant");
  if (!program) abort_on_memory_error("Memory allocation error!");
  std::puts("usage:");
  std::printf("    %s [options] <filename>\n", program.get());
  std::puts("where <filename> should be the input PE file, and [options] are:");
  std::puts("    -v,--verbose             Verbose console output mode");
  std::puts("    -x,--extract             Extract data from input file");
  std::puts("    --read-exports           With -x: write the image's exports to the .MAP file");
  std::puts("    -o<file>,--output<file>  Output file name");
  std::puts("    -n<text>,--modname<text> Module name for export table");
  std::puts("    -m<file>,--map<file>     Input .MAP file name");
  std::puts("    -r<file>,--rmap<file>    Input .RMAP file name");
  std::puts("    -f<file>,--def<file>     Output .DEF file name");
  std::puts("    -p<text>,--prefix<text>  Function names prefix");
  std::puts("    -a,--aliases             Allow several names on one address");
  std::puts("    -k,--keep-exports        Keep the image's exports and add the .MAP's to them");
  std::puts("    -e<format>,--deff<format> .DEF output format: mslib, or anything else for the default");
  std::puts("    --entry<value>           Entry point of the image: none, SSSS:OOOOOOOO or a .MAP name");
  std::puts("    -h,--help                Show this text");
  std::puts("    --version                Show the version banner");
  return 0;
}
