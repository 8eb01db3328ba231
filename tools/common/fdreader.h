// FdReader: the read function of a LineReader over a file descriptor (a file, a pipe, standard
// input) that gives up as soon as a StopSignal is raised, so that a program waiting for input
// still stops at once.
//
// Threading: the thread of its LineReader. It does not own the descriptor.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "linereader.h"
#include "stopsignal.h"

namespace vyr::tools {

// Reads from `fd`; 0 at the end of the input, on a read error (told to `onError`) or once
// `stop` is raised.
LineReader::ReadFunction FdReader(int fd, const StopSignal& stop,
                                  std::function<void(const std::string&)> onError);

}  // namespace vyr::tools
