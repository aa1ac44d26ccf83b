/* A Windows console program that holds a file open the way a running
 * program holds a DLL it has loaded: for reading, shared for reading only,
 * so that no other program can write it, rename over it or remove it.
 *
 *   hold_file.exe FILE
 *
 * It prints "holding FILE" once it holds the file, so a test knows when to
 * go on without waiting for a time, then holds it until its standard input
 * ends. Exit codes: 0, 1 when FILE cannot be opened ("cannot open FILE:
 * error N"), 2 for a wrong command line.
 */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hold_file.exe FILE\n");
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    printf("cannot open %ls: error %lu\n", argv[1], (unsigned long)GetLastError());
    return 1;
  }
  printf("holding %ls\n", argv[1]);
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
  }
  CloseHandle(file);
  return 0;
}
