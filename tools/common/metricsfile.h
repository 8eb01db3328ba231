// WriteFileAtomically: replaces a file with new contents so that a reader sees either the old
// file or the new one whole, never a part: the text goes into PATH.tmp beside it, then is
// renamed over PATH. It is how the metrics file for node_exporter's textfile collector is
// written (the collector reads *.prom files only, so it never reads the temporary one).
//
// Stateless; one writer per path at a time.
#pragma once

#include <string>

namespace vyr::tools {

// Empty when written, else why not (the file as it was stays).
std::string WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace vyr::tools
