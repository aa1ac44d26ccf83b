/* A Windows console program that the tests run under Wine to check
 * that a DLL rewritten by Kolvant really loads and exports what it should.
 * It loads the DLL with LoadLibraryA, looks exports up with GetProcAddress
 * by name or by ordinal, and prints one "request=result" line per request.
 *
 *   loader.exe DLL REQUEST...
 *   loader.exe --pair DLL1 DLL2 REQUEST...
 *
 * Requests (every export called is taken to be int __cdecl f(int, int);
 * missing arguments are 0):
 *   name:SYMBOL[:A,B]  call SYMBOL(A, B)              name:SYMBOL=RESULT
 *   ord:N[:A,B]        call the export of ordinal N   ord:N=RESULT
 *   data:SYMBOL        the int at the export          data:SYMBOL=VALUE
 *   rva:SYMBOL         the export's address - base    rva:SYMBOL=0xHHHHHHHH
 *   addr:SYMBOL        the export's address           addr:SYMBOL=0xPPPPPPPP
 *   ptr:SYMBOL         call void *SYMBOL(void)        ptr:SYMBOL=0xPPPPPPPP
 *   base               the load address               base=0xPPPPPPPP
 *   dll:PATH           load PATH; later requests use it  dll:PATH=0xPPPPPPPP
 *   guard              the Control Flow Guard table of the loaded image,
 *                      read through its (rebased) load configuration
 *                                                    guard=0xRRRRRRRR count=N
 *   cfg:SYMBOL         whether that table lists the export
 *                                                    cfg:SYMBOL=LISTED|MISSING
 * SYMBOL may be #N to take the export of ordinal N instead. An export that
 * is not there prints "=NOTFOUND". Addresses (0xPPPPPPPP) have as many
 * digits as a pointer needs: 8 in the 32-bit build, 16 in the 64-bit one;
 * an RVA always has 8. dll: lets one start of the program check several
 * DLLs in turn.
 *
 * --pair loads two copies of one DLL from two files (give them different
 * base names), so the second one has to be rebased. It prints base1= and
 * base2=, then runs each request on copy 1 and copy 2 in turn, prefixing
 * the lines with "1:" and "2:". A "bump" style function that changes a
 * global shows whether each copy works on its own data.
 *
 * Exit codes: 0 when every request was answered (NOTFOUND included), 1 for
 * a bad command line, 2 when a DLL does not load ("LOADFAIL ... error=N"),
 * 3 when a call crashed ("CRASH code=0x...").
 *
 * Built by the tests with i686-w64-mingw32-gcc or x86_64-w64-mingw32-gcc:
 *   -O1 -static-libgcc -o loader.exe loader.c */

#include <fcntl.h>
#include <inttypes.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

typedef int(__cdecl *binary_fn)(int, int);
typedef void *(__cdecl *pointer_fn)(void);

/* A pointer at full width: "0x" and 8 or 16 hex digits. */
static void print_pointer(const void *pointer) {
  printf("0x%0*" PRIXPTR "\n", (int)(2 * sizeof pointer), (uintptr_t)pointer);
}

/* An export that faults must not bring up Wine's debugger: report and go. */
static LONG WINAPI report_crash(EXCEPTION_POINTERS *info) {
  printf("CRASH code=0x%08lX\n", (unsigned long)info->ExceptionRecord->ExceptionCode);
  fflush(stdout);
  ExitProcess(3);
  return EXCEPTION_EXECUTE_HANDLER;
}

/* The guard fields of the loaded image's load configuration, read by their
 * offsets (older headers do not name them): GuardCFFunctionTable, a pointer
 * the loader rebased, its count, and GuardFlags, whose bits 28-31 give the
 * flag bytes after each 4-byte RVA. NULL when the image has no table. */
static const unsigned char *guard_table(HMODULE module, size_t *count, size_t *stride) {
  const unsigned char *base = (const unsigned char *)module;
  const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  const unsigned char *lc;
  ULONG_PTR table;
  DWORD flags;
  if (dir->VirtualAddress == 0) return NULL;
  lc = base + dir->VirtualAddress;
  if (sizeof(void *) == 8) {
    table = (ULONG_PTR) * (const ULONGLONG *)(lc + 0x80);
    *count = (size_t) * (const ULONGLONG *)(lc + 0x88);
    flags = *(const DWORD *)(lc + 0x90);
  } else {
    table = *(const DWORD *)(lc + 0x50);
    *count = *(const DWORD *)(lc + 0x54);
    flags = *(const DWORD *)(lc + 0x58);
  }
  *stride = 4 + (flags >> 28);
  return (const unsigned char *)table;
}

/* "#N" selects an ordinal, anything else is a name. */
static FARPROC find_export(HMODULE module, const char *symbol) {
  if (symbol[0] == '#') return GetProcAddress(module, MAKEINTRESOURCEA(strtoul(symbol + 1, NULL, 0)));
  return GetProcAddress(module, symbol);
}

static int parse_args(const char *text, int *a, int *b) {
  char *end;
  *a = 0;
  *b = 0;
  if (text == NULL) return 1;
  *a = (int)strtol(text, &end, 0);
  if (*end == '\0') return 1;
  if (*end != ',') return 0;
  *b = (int)strtol(end + 1, &end, 0);
  return *end == '\0';
}

/* Answers one request on one module; returns 0, or 1 for a malformed one. */
static int run_request(HMODULE module, const char *request, const char *tag) {
  char kind[16];
  char symbol[512];
  const char *rest = strchr(request, ':');
  const char *args = NULL;
  size_t kind_len;
  FARPROC proc;
  int a, b;

  if (strcmp(request, "base") == 0) {
    printf("%sbase=", tag);
    print_pointer(module);
    return 0;
  }
  if (strcmp(request, "guard") == 0) {
    size_t count = 0, stride = 0;
    const unsigned char *table = guard_table(module, &count, &stride);
    if (table == NULL)
      printf("%sguard=NONE\n", tag);
    else
      printf("%sguard=0x%08lX count=%lu\n", tag, (unsigned long)((ULONG_PTR)table - (ULONG_PTR)module),
             (unsigned long)count);
    return 0;
  }
  if (rest == NULL) return 1;
  kind_len = (size_t)(rest - request);
  if (kind_len >= sizeof kind) return 1;
  memcpy(kind, request, kind_len);
  kind[kind_len] = '\0';
  rest++;

  if (strcmp(kind, "name") == 0 || strcmp(kind, "ord") == 0) {
    const char *colon = strchr(rest, ':');
    size_t len = colon ? (size_t)(colon - rest) : strlen(rest);
    if (len == 0 || len + 2 >= sizeof symbol) return 1;
    if (kind[0] == 'o') {
      symbol[0] = '#';
      memcpy(symbol + 1, rest, len);
      symbol[len + 1] = '\0';
    } else {
      memcpy(symbol, rest, len);
      symbol[len] = '\0';
    }
    if (colon) args = colon + 1;
    if (!parse_args(args, &a, &b)) return 1;
    proc = find_export(module, symbol);
    printf("%s%s:%.*s=", tag, kind, (int)len, rest);
    if (proc == NULL) {
      printf("NOTFOUND\n");
    } else {
      fflush(stdout);
      printf("%d\n", ((binary_fn)(void (*)(void))proc)(a, b));
    }
    return 0;
  }

  if (strcmp(kind, "cfg") == 0) {
    size_t count = 0, stride = 0, i;
    const unsigned char *table = guard_table(module, &count, &stride);
    const char *found = "MISSING";
    if (rest[0] == '\0') return 1;
    proc = find_export(module, rest);
    printf("%scfg:%s=", tag, rest);
    if (proc == NULL) {
      printf("NOTFOUND\n");
      return 0;
    }
    for (i = 0; table != NULL && i < count; i++) {
      if (*(const DWORD *)(table + i * stride) == (DWORD)((ULONG_PTR)proc - (ULONG_PTR)module))
        found = "LISTED";
    }
    printf("%s\n", found);
    return 0;
  }

  if (strcmp(kind, "data") == 0 || strcmp(kind, "rva") == 0 || strcmp(kind, "addr") == 0 ||
      strcmp(kind, "ptr") == 0) {
    if (rest[0] == '\0') return 1;
    proc = find_export(module, rest);
    printf("%s%s:%s=", tag, kind, rest);
    if (proc == NULL) {
      printf("NOTFOUND\n");
    } else if (kind[0] == 'd') {
      printf("%d\n", *(volatile int *)(void *)proc);
    } else if (kind[0] == 'r') {
      printf("0x%08lX\n", (unsigned long)((ULONG_PTR)proc - (ULONG_PTR)module));
    } else if (kind[0] == 'a') {
      print_pointer((void *)proc);
    } else {
      fflush(stdout);
      print_pointer(((pointer_fn)(void (*)(void))proc)());
    }
    return 0;
  }
  return 1;
}

static HMODULE load_or_report(const char *path) {
  HMODULE module = LoadLibraryA(path);
  if (module == NULL) printf("LOADFAIL %s error=%lu\n", path, (unsigned long)GetLastError());
  return module;
}

static void usage(void) {
  printf(
      "usage: loader.exe DLL REQUEST...\n"
      "       loader.exe --pair DLL1 DLL2 REQUEST...\n"
      "requests: name:SYMBOL[:A,B] ord:N[:A,B] data:SYMBOL rva:SYMBOL addr:SYMBOL ptr:SYMBOL base "
      "dll:PATH guard cfg:SYMBOL\n");
}

int main(int argc, char **argv) {
  HMODULE modules[2];
  int count = 1;
  int first;
  int i, m;

  /* Binary mode: no "\r\n" for the tests to strip. */
  _setmode(_fileno(stdout), _O_BINARY);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(report_crash);

  if (argc >= 2 && strcmp(argv[1], "--pair") == 0) {
    if (argc < 4) {
      usage();
      return 1;
    }
    count = 2;
    first = 4;
  } else {
    if (argc < 2) {
      usage();
      return 1;
    }
    first = 2;
  }

  for (m = 0; m < count; m++) {
    modules[m] = load_or_report(argv[count == 2 ? 2 + m : 1]);
    if (modules[m] == NULL) {
      fflush(stdout);
      return 2;
    }
    if (count == 2) {
      printf("base%d=", m + 1);
      print_pointer(modules[m]);
    }
  }

  for (i = first; i < argc; i++) {
    if (count == 1 && strncmp(argv[i], "dll:", 4) == 0) {
      modules[0] = load_or_report(argv[i] + 4);
      if (modules[0] == NULL) {
        fflush(stdout);
        return 2;
      }
      printf("%s=", argv[i]);
      print_pointer(modules[0]);
      continue;
    }
    for (m = 0; m < count; m++) {
      char tag[4] = "";
      if (count == 2) {
        tag[0] = (char)('1' + m);
        tag[1] = ':';
        tag[2] = '\0';
      }
      if (run_request(modules[m], argv[i], tag) != 0) {
        printf("BADREQUEST %s\n", argv[i]);
        fflush(stdout);
        return 1;
      }
    }
  }
  fflush(stdout);
  return 0;
}
