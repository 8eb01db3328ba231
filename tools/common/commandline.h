// The command line of the tools, read with CLI11 in the manner of a Unix command: long options
// with a value after a blank or "=", short options that group ("-ej", "-n3"), "--" to end the
// options, --help and --version on standard output with exit code 0, and a wrong argument said
// in one line on standard error with exit code 1.
//
// Stateless; the main thread, before any other thread starts.
#pragma once

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "args.h"

namespace vyr::tools {

inline constexpr int kExitUsage = 1;

// Parses `argv` into the options bound to `app`; the exit code to end with when the program
// should not go on (help, version, a wrong argument), or nothing.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  // --help and --version: 0 once all of `text` reached standard output, else the reason in one
  // line and exit code 1.
  const auto print = [&](const std::string& text) {
    errno = 0;
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 && !std::ferror(stdout)) {
      return 0;
    }
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write the output (%s)\n", app.get_name().c_str(),
                 error ? std::strerror(error) : "write error");
    return kExitUsage;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return print(app.help());
  } catch (const CLI::CallForVersion& e) {
    return print(e.what());
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", app.get_name().c_str(), e.what(),
                 app.get_name().c_str());
    return kExitUsage;
  }
  return std::nullopt;
}

// A whole number of at least `minimum`, without sign or blanks.
inline CLI::Validator CountAtLeast(std::uint64_t minimum) {
  return CLI::Validator(
      [minimum](std::string& text) -> std::string {
        const auto n = ParseCount(text);
        if (!n || *n < minimum) {
          return "\"" + text + "\" is not a whole number of at least " + std::to_string(minimum);
        }
        return {};
      },
      "");
}

// --ipc-dir DIR: the runtime reads its socket directory from VYR_IPC_DIR, so the option sets
// that variable before anything connects or publishes; an empty DIR leaves it alone.
inline void UseIpcDir(const std::string& dir) {
#if defined(_WIN32)
  if (!dir.empty()) _putenv_s("VYR_IPC_DIR", dir.c_str());
#else
  if (!dir.empty()) setenv("VYR_IPC_DIR", dir.c_str(), 1);
#endif
}

// The socket directory as the messages name it.
inline std::string IpcDirForMessages() {
  const char* dir = std::getenv("VYR_IPC_DIR");
  return dir && *dir ? dir : "the runtime's default";
}

}  // namespace vyr::tools
