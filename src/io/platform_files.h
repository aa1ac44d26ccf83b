// The file system reached by name. Names are UTF-8 text everywhere inside
// the tool; on Windows they reach the system through its UTF-16 calls, so a
// name outside the ANSI code page opens the file it names, and a path too
// long for the plain form goes in the \\?\ form.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

// An open input file, closed on every way out.
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using stdio_file = std::unique_ptr<std::FILE, file_closer>;

// ---- platform_files.cpp ----

// fopen by a UTF-8 name: null when it cannot be opened.
std::FILE* open_named_file(const char* path, const char* mode);
// Removes a file by a UTF-8 name. Returns 0, or -1.
int remove_named_file(const char* path);

#ifdef _WIN32
// `text`, UTF-8, as UTF-16; bytes that are no UTF-8 come through as the ANSI
// code page reads them.
std::wstring wide_text(const char* text);
// `path` as a UTF-16 name for the system's calls: as given while its full
// path is short, else the full path in the \\?\ form, which has no length
// limit short of the file system's own.
std::wstring wide_path(const char* path);
// UTF-16 text as UTF-8.
std::string utf8_text(const wchar_t* text);
// The program's arguments as UTF-8 texts, in storage that lives as long as
// the process: argv[argc] is null, as the C runtime's own vector ends.
char** utf8_arguments(int argc, wchar_t** argv);
// A console shows the messages' UTF-8 names as characters: while the tool
// runs, a console on standard output or error is switched to the UTF-8
// code page, and switched back when the process exits. Output that goes to
// a file or a pipe is the same UTF-8 bytes either way.
void prepare_console_output();
// Attributes of a UTF-8 name, or INVALID_FILE_ATTRIBUTES.
unsigned long named_file_attributes(const char* path);
// Renames the written temporary over the target. A target in place keeps
// its hidden and system attributes. When another program holds the target
// open (a loaded DLL), says so on standard error. Returns 0, or -1.
int replace_named_file(const char* temp, const char* target);
// Whether the system would let the file at `path` be replaced now: false
// when another program holds it open (a loaded DLL), which standard error
// then says, or when it may not be deleted at all. A file that does not
// exist can be.
bool named_file_can_be_replaced(const char* path);
// The file that `path` finally names when it is a symbolic link (or passes
// through one): the system's own final path of the open file. Any other
// path, and one that cannot be opened, stays as given. Always true.
bool resolve_final_path(const char* path, std::string& target);
#endif
