// The default names of the outputs and the names the text files print.
#pragma once

#include <memory>

// The file-name functions that derive the default names and the names the
// text files print. A directory part ends at the later of the last '/' and
// the last '\'. Each returns a new text, or null for a null name or when
// memory runs out.

// `name` with its extension replaced by (or, when it has none, extended with)
// `ext`; a dot counts only after two characters of the base name.
std::unique_ptr<char[]> file_name_change_extension(const char* name, const char* ext);
// The base name of `name` without directories and without its extension.
std::unique_ptr<char[]> file_name_strip_to_body(const char* name);
// The base name of `name` without directories.
std::unique_ptr<char[]> file_name_strip_path(const char* name);
