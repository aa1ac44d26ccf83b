// The fixed texts the command line prints, as the tests expect them word for
// word. The version comes from the generated header, so a new release number
// changes no test.
#pragma once

#include <string>

// The banner of show_head: a blank line, the name and version, a rule.
std::string banner_text();
// The usage text of show_usage for a program shown as `program`.
std::string usage_text(const std::string& program);
