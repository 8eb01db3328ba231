// How the tools show a text that came from outside (an entry, a client's name, a line of a
// replay) on a terminal or in a log: as one line that cannot drive the terminal.
//
// Stateless; any thread.
#pragma once

#include <string>

namespace vyr::tools {

// Control characters escaped as vyr::diagnostics::EscapeForLine does (\n, \x1b, backslashes),
// and also the C1 controls (U+0080 to U+009F) and bytes that are not UTF-8, as \xNN, since a
// terminal may obey them too. Valid UTF-8 otherwise stays as it is.
std::string EscapeForTerminal(const std::string& text);

}  // namespace vyr::tools
