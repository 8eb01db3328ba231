// The forwarder's settings: its command line (CLI11), the broker addresses in it, and the
// credentials, which come from a file or the environment and never from the command line, so
// that they do not show in the process list or a shell's history.
//
// Stateless functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "spool.h"

namespace vyr::tools::forward {

// A setting that cannot be used; what() says which and why.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BrokerAddress {
  bool tls = false;  // mqtts://
  std::string host;
  int port = 0;
  std::string text;  // as given, for the log
};

// mqtt://HOST[:PORT] (default port 1883) or mqtts://HOST[:PORT] (8883); HOST may be an IPv6
// address in brackets. Raises OptionError for anything else.
BrokerAddress ParseBrokerAddress(std::string_view url);

// True for localhost and the loopback addresses.
bool IsLoopback(const std::string& host);

struct Credentials {
  std::string username;
  std::string password;
};

// Reads a credentials file: lines "username=NAME" and "password=SECRET" (blank lines and lines
// starting with # are passed over). Raises OptionError when the file cannot be read, is not a
// regular file of this user, may be read or written by the group or others (a secret must be
// the owner's alone: chmod 600), or holds anything else.
Credentials ReadCredentialsFile(const std::string& path);

// ZORVANE_FORWARD_USERNAME and ZORVANE_FORWARD_PASSWORD; nothing when the user name is unset.
std::optional<Credentials> CredentialsFromEnvironment();

struct Options {
  std::vector<BrokerAddress> brokers;
  std::string topicPrefix = "zorvane";
  std::string controllerId;  // default: the host name
  std::string clientId;      // default: zorvane-forward-<controller id>
  std::string name = "zorvane-forward";
  std::string ipcDir;  // empty: VYR_IPC_DIR, else the runtime's default
  std::optional<std::string> cafile, cert, key;
  std::optional<Credentials> credentials;
  bool allowPlainCredentials = false;
  SpoolSettings spool;
  std::chrono::milliseconds fsyncInterval{200};
  std::size_t maxInflight = 1000;
  std::chrono::milliseconds reconnectMin{250};
  std::chrono::milliseconds reconnectMax{10000};
  std::chrono::seconds statsInterval{60};
  int keepalive = 30;
  Level logLevel = Level::Info;
  std::string metricsListen;  // empty: no HTTP endpoint (metricsserver.h)
  std::string metricsFile;    // empty: no file
};

// Parses the command line into `options`. Gives the exit code when the program should end at
// once (0 after --help, 1 for a wrong argument, told on standard error), or nothing.
std::optional<int> ParseOptions(int argc, char** argv, Options& options);

// The same command line and configuration file read again, at a reload: the options, or
// OptionError with what is wrong (a wrong argument, a file that cannot be read, a bad value),
// printing nothing.
Options ReadOptionsAgain(int argc, char** argv);

}  // namespace vyr::tools::forward
