/*
 * Turns the command line, an optional configuration file and the environment into one checked
 * Options value. ParseOptions at the start and ReadOptionsAgain at a reload both go through Parse,
 * so the same rules apply and they differ in how a failure is told: a message and an exit code, or
 * an OptionError. Parse lets CLI11 check single values and then checks what spans several options,
 * while the helpers read broker URLs and credentials. No state is shared; the Options handed to
 * Parse should be freshly made, because brokers are appended to its list.
 */
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "version.h"

namespace vyr::tools::forward {
namespace {

constexpr const char* kDescription = R"(zorvane-forward: carries the Zorvane service's log entries to an MQTT broker.

It registers with the service as a monitor client and publishes every entry it is given to
the topic PREFIX/CONTROLLER-ID/<type name> (zorvane/press-7/LOGTYPE_PE), with QoS 1, as an
envelope {"schema":1,"controller":ID,"journal":ID,"seq":N,"entry":{...}} whose entry is the
form zorvane-logd --replay reads. (journal, seq) name the entry for good: the service's journal
id and number when the service keeps a position for --name (zorvane-logd --durable), else the
spool's id and number; a receiver drops duplicates by (controller, journal, seq). Gaps the
service's journal announces go to PREFIX/CONTROLLER-ID/gap; PREFIX/CONTROLLER-ID/status is
retained: "online" with the versions when connected, "offline" as the Last Will and at a stop.

Nothing is lost: each entry is written to the spool before the service's delivery returns and
removed only once the broker acknowledged it (PUBACK). While no broker can be reached the spool
grows; when it is full the oldest entries are dropped, counted and logged. On a restart what
the spool holds is sent first, in order. Delivery is at least once: an entry is sent again when
the connection was lost before its acknowledgement came, and after a crash of the forwarder
entries acknowledged shortly before it (since the spool last recorded its acknowledgements,
at most one fsync interval) are sent again.

When the service goes away the forwarder keeps what it has, reconnects with back-off and
registers again; when the broker goes away it reconnects with back-off, trying the next
--broker each time one fails. Counters go to the log at --stats-interval and on SIGUSR1;
SIGINT or SIGTERM end it (exit code 0; what was not acknowledged stays in the spool).

Configuration: --config FILE (default read when it exists) holds options by their long names,
one "name = value" line each ("broker = mqtts://broker.site:8883", "# ..." a comment); an
option on the command line wins over the file.

Reload (SIGHUP, systemctl reload): SIGHUP no longer stops the forwarder. The command line and
the file are read again; what changes at once: --log-level, --stats-interval,
--fsync-interval-ms, --metrics-file, --max-inflight. Every other option (the brokers, TLS
files, credentials, --topic-prefix, --controller-id, --client-id, --name, --ipc-dir, the
spool's, the back-off, --keepalive, --metrics-listen) is logged as needing a restart and stays
as it was. A file that cannot be read or holds a bad value is logged, and the settings stay as
they were. Under systemd, RELOADING=1 and then READY=1 are sent around it.

Credentials (when the broker wants them) come from --credentials FILE (lines username=NAME
and password=SECRET; a file that the group or others may read is refused) or from the
environment (ZORVANE_FORWARD_USERNAME, ZORVANE_FORWARD_PASSWORD); never from the command line.
Over mqtt:// a password would travel in the clear: that is refused unless the broker is on
this machine or --allow-plain-credentials is given.

Exit codes: 0 stopped; 1 wrong arguments or settings; 2 the spool cannot be used.
The runtime's socket directory is taken from the environment (VYR_IPC_DIR).)";

// One byte less than the buffer is passed so that the last byte stays zero, as gethostname need
// not end a name it had to cut. A failure or an empty name gives "localhost", so the result is
// never empty.
std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// + and # are MQTT's wildcards and may not stand in a topic that is published to. With `slashes`
// the text may span several levels: "plant/a" passes as a prefix but not as a controller id, which
// has to stay one level.
bool ValidTopicLevel(const std::string& text, bool slashes) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c == '+' || c == '#' || c == '\0' || (!slashes && c == '/')) return false;
  }
  return true;
}

}  // namespace

BrokerAddress ParseBrokerAddress(std::string_view url) {
  BrokerAddress address;
  address.text = std::string(url);
  std::string_view rest;
  auto fail = [&](const std::string& why) -> OptionError {
    return OptionError("--broker \"" + address.text + "\": " + why +
                       " (expected mqtt://HOST:PORT or mqtts://HOST:PORT)");
  };
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    address.port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    address.tls = true;
    address.port = 8883;
  } else {
    throw fail("unknown scheme");
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view port;
  // Brackets mark an IPv6 address, whose own colons would otherwise be taken for the port's. In
  // [::1] the closing bracket is at 4, so `close - 1` takes the 3 characters ::1.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) throw fail("unclosed [");
    address.host = std::string(rest.substr(1, close - 1));
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw fail("text after the address");
      port = after.substr(1);
      if (port.empty()) throw fail("empty port");
    }
  } else {
    // An IPv6 address without brackets ends up refused: ::1 splits at its first colon into an
    // empty host, and fe80::1 into host fe80 and port ":1", which is no number.
    const auto colon = rest.find(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      // Refused here because an empty `port` further down means that none was written and the
      // scheme's default stays.
      if (port.empty()) throw fail("empty port");
    }
  }
  if (address.host.empty()) throw fail("no host");
  for (char c : address.host) {
    // Refusing @ keeps a user name and password out of the URL, whose text goes into log lines.
    // The cast makes bytes above 127 compare as large numbers; as negative chars they would count
    // as control characters.
    if (c == '/' || c == '@' || c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ') {
      throw fail("not a host name");
    }
  }
  if (!port.empty()) {
    int value = 0;
    // from_chars stops at the first character that is no digit, so the end is compared too: 1883x
    // parses as 1883 but leaves the x and is refused. A number too large for an int comes back as
    // an error.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      throw fail("not a port");
    }
    address.port = value;
  }
  return address;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

Credentials ReadCredentialsFile(const std::string& path) {
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link. The checks below
  // use fstat on this descriptor, not the path, so they concern the very file that is then read,
  // even if the path is replaced meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    throw OptionError("--credentials " + path + ": cannot open: " + std::strerror(errno));
  }
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    close(*p);
    delete p;
  });
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw OptionError("--credentials " + path + ": not a regular file");
  }
  if (st.st_uid != geteuid()) {
    throw OptionError("--credentials " + path + ": belongs to another user; refused");
  }
  // One permission bit for group or others is enough: 0640 leaves 0040 and is refused, 0600 leaves
  // 0 and passes.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    throw OptionError("--credentials " + path +
                      ": the group or others may read or write it; refused (chmod 600 it)");
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OptionError("--credentials " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after the append, so the text stays within 65536 bytes plus one buffer. A file of
    // exactly 65536 bytes still passes.
    if (text.size() > 65536) throw OptionError("--credentials " + path + ": too large");
  }
  Credentials credentials;
  bool haveUser = false, havePassword = false;
  std::size_t lineNumber = 0, at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    // Drops the carriage return of a CRLF line end, which would otherwise become part of the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first =, so a password may hold more of them: password=a=b gives a=b. Blanks
    // are not trimmed and belong to the key or the value.
    const auto equals = line.find('=');
    const std::string key = line.substr(0, equals);
    const std::string where = "--credentials " + path + ", line " + std::to_string(lineNumber);
    if (equals == std::string::npos) throw OptionError(where + ": expected KEY=VALUE");
    const std::string value = line.substr(equals + 1);
    // The flags, not an empty value, tell a first key from a second, so a repeated username is
    // refused even when the first one was empty.
    if (key == "username" && !haveUser) {
      credentials.username = value;
      haveUser = true;
    } else if (key == "password" && !havePassword) {
      credentials.password = value;
      havePassword = true;
    } else if (key == "username" || key == "password") {
      throw OptionError(where + ": " + key + " given twice");
    } else {
      throw OptionError(where + ": unknown key \"" + key + "\" (username or password)");
    }
  }
  // A missing password line is accepted and leaves the password empty.
  if (!haveUser || credentials.username.empty()) {
    throw OptionError("--credentials " + path + ": no username");
  }
  return credentials;
}

// The user name decides: when it is unset or empty the password variable is not looked at.
std::optional<Credentials> CredentialsFromEnvironment() {
  const char* user = std::getenv("ZORVANE_FORWARD_USERNAME");
  if (!user || !*user) return std::nullopt;
  const char* password = std::getenv("ZORVANE_FORWARD_PASSWORD");
  return Credentials{user, password ? password : ""};
}

namespace {

// Reads the command line (and the configuration file it names, or the default one) into
// `options`. Raises OptionError for a setting that cannot be used. A wrong argument, --help
// and --version are told as CLI11 tells them and give the exit code; at a reload
// (`reloading`) they raise OptionError instead, since nothing may be printed or ended then.
std::optional<int> Parse(int argc, char** argv, Options& options, bool reloading) {
  CLI::App app(kDescription, "zorvane-forward");
  app.get_formatter()->column_width(34);
  app.set_version_flag("--version", vyr::tools::VersionText("zorvane-forward"));
  std::vector<std::string> brokers;
  std::string fsync = "interval";
  std::string spool;
  std::optional<std::string> credentialsFile;
  // CLI11 reads into plain numbers and strings that start from the values `options` came with.
  // They are converted back to durations and enums at the end, once the checks have passed.
  std::uint64_t maxBytes = options.spool.maxBytes;
  std::uint64_t fsyncMs = static_cast<std::uint64_t>(options.fsyncInterval.count());
  std::uint64_t reconnectMin = static_cast<std::uint64_t>(options.reconnectMin.count());
  std::uint64_t reconnectMax = static_cast<std::uint64_t>(options.reconnectMax.count());
  std::uint64_t statsInterval = static_cast<std::uint64_t>(options.statsInterval.count());
  std::uint64_t maxInflight = options.maxInflight;
  std::string logLevel = NameOf(options.logLevel);

  // The configuration file can satisfy this requirement too. It also guarantees the publisher a
  // non-empty broker list, whose size it divides by.
  app.add_option("--broker", brokers,
                 "mqtt://HOST:PORT or mqtts://HOST:PORT; repeat it for brokers to fall back on")
      ->required()
      ->type_name("URL");
  app.add_option("--topic-prefix", options.topicPrefix, "first level of the topics")
      ->capture_default_str();
  app.add_option("--controller-id", options.controllerId,
                 "second level of the topics (default: the host name)")
      ->type_name("ID");
  app.add_option("--client-id", options.clientId,
                 "MQTT client id (default: zorvane-forward-CONTROLLER-ID)")
      ->type_name("ID");
  app.add_option("--name", options.name, "the name it registers with the service under")
      ->capture_default_str();
  app.add_option("--ipc-dir", options.ipcDir, "the service's socket directory (instead of "
                                              "VYR_IPC_DIR)")
      ->type_name("DIR");
  app.add_option("--spool", spool, "spool directory (made with mode 0700)")
      ->required()
      ->type_name("DIR");
  // The transform counts units in 1024s, so 64KiB becomes 65536. The lower bound is checked after
  // parsing, on the converted number.
  app.add_option("--spool-max-bytes", maxBytes,
                 "bound of the spool; when full the oldest entries are dropped (default 256MiB; "
                 "at least 64KiB)")
      ->transform(CLI::AsSizeValue(false))
      ->type_name("SIZE");
  app.add_option("--fsync", fsync,
                 "interval (default): the spool is fsynced every --fsync-interval-ms, so a power "
                 "loss loses at most that much; always: before each delivery returns; never: "
                 "left to the kernel. A crash of the forwarder alone loses nothing in any mode")
      ->check(CLI::IsMember({"interval", "always", "never"}));
  app.add_option("--fsync-interval-ms", fsyncMs, "see --fsync")->capture_default_str()
      ->check(CLI::Range(1, 60000));
  app.add_option("--cafile", options.cafile, "CA certificates to check an mqtts:// broker by "
                                             "(default: the system's)")
      ->type_name("FILE");
  app.add_option("--cert", options.cert, "client certificate for mqtts:// (with --key)")
      ->type_name("FILE");
  app.add_option("--key", options.key, "client key for mqtts://")->type_name("FILE");
  app.add_option("--credentials", credentialsFile,
                 "user name and password (lines username=NAME, password=SECRET); mode 600")
      ->type_name("FILE");
  app.add_flag("--allow-plain-credentials", options.allowPlainCredentials,
               "send credentials over mqtt:// to a broker on another machine (in the clear)");
  app.add_option("--max-inflight", maxInflight, "entries published and not yet acknowledged")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--reconnect-min-ms", reconnectMin, "first back-off after a failure")
      ->capture_default_str()
      ->check(CLI::Range(10, 3600000));
  app.add_option("--reconnect-max-ms", reconnectMax, "longest back-off (it doubles up to this)")
      ->capture_default_str()
      ->check(CLI::Range(10, 3600000));
  app.add_option("--stats-interval", statsInterval, "seconds between counter lines (0: only "
                                                    "on SIGUSR1)")
      ->capture_default_str();
  app.add_option("--keepalive", options.keepalive, "MQTT keep-alive in seconds")
      ->capture_default_str()
      ->check(CLI::Range(5, 65535));
  app.add_option("--log-level", logLevel,
                 "least level of the lines logged: error, warning or info (a reload may change "
                 "it)")
      ->capture_default_str()
      ->check(CLI::IsMember({"error", "warning", "info"}));
  app.add_option("--metrics-listen", options.metricsListen,
                 "serve the counters over HTTP at 127.0.0.1:PORT, [::1]:PORT or a socket path")
      ->type_name("ADDRESS");
  app.add_option("--metrics-file", options.metricsFile,
                 "write the counters to FILE every 5 seconds (for node_exporter)")
      ->type_name("FILE");
  // The options by their long names, one "name = value" line each; the command line wins.
  app.set_config("--config", VYR_TOOLS_SYSCONFDIR "/zorvane/forward.conf",
                 "read options from FILE (name = value lines; default read when it exists)")
      ->type_name("FILE");
  // A name in the file that matches no option is an error, so a misspelt setting is told instead
  // of being passed over.
  app.allow_config_extras(CLI::config_extras_mode::error);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here as exceptions too. app.exit prints their text or the error
    // and returns CLI11's code, of which 0 is kept and the rest become 1. A reload throws before
    // app.exit, so nothing is printed.
    if (reloading) throw OptionError(e.what());
    const int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }
  for (const auto& url : brokers) options.brokers.push_back(ParseBrokerAddress(url));
  // Filled in before the check below, so that a host name is tested like a given id, and before
  // the client id is derived from it: press-7 gives zorvane-forward-press-7.
  if (options.controllerId.empty()) options.controllerId = HostName();
  if (!ValidTopicLevel(options.topicPrefix, true) ||
      !ValidTopicLevel(options.controllerId, false)) {
    throw OptionError("--topic-prefix and --controller-id must not be empty nor hold + or # "
                      "(nor / in the controller id)");
  }
  if (options.clientId.empty()) options.clientId = "zorvane-forward-" + options.controllerId;
  if (maxBytes < 65536) throw OptionError("--spool-max-bytes must be at least 64KiB");
  if (options.cert.has_value() != options.key.has_value()) {
    throw OptionError("--cert and --key go together");
  }
  // The pair can be judged only now that command line, file and defaults are merged:
  // --reconnect-min-ms 20000 alone is refused against the default maximum of 10000.
  if (reconnectMin > reconnectMax) {
    throw OptionError("--reconnect-min-ms is above --reconnect-max-ms");
  }
  // A given file is the sole source; the environment is then not consulted and nothing is merged
  // between the two.
  if (credentialsFile) {
    options.credentials = ReadCredentialsFile(*credentialsFile);
  } else {
    options.credentials = CredentialsFromEnvironment();
  }
  if (options.credentials && !options.allowPlainCredentials) {
    for (const auto& broker : options.brokers) {
      if (!broker.tls && !IsLoopback(broker.host)) {
        throw OptionError("credentials would go to " + broker.text +
                          " in the clear; use mqtts:// (or --allow-plain-credentials)");
      }
    }
  }
  options.spool.dir = spool;
  options.spool.maxBytes = maxBytes;
  // The IsMember check lets three words through, so the last branch stands for "interval".
  options.spool.fsync = fsync == "always"  ? FsyncPolicy::Always
                        : fsync == "never" ? FsyncPolicy::Never
                                           : FsyncPolicy::Interval;
  options.fsyncInterval = std::chrono::milliseconds(fsyncMs);
  options.maxInflight = maxInflight;
  options.reconnectMin = std::chrono::milliseconds(reconnectMin);
  options.reconnectMax = std::chrono::milliseconds(reconnectMax);
  options.statsInterval = std::chrono::seconds(statsInterval);
  options.logLevel = LevelFromName(logLevel).value_or(Level::Info);
  return std::nullopt;
}

}  // namespace

// Errors that CLI11 finds were already printed inside Parse and arrive as a return value; an
// OptionError is printed here. After a code is returned `options` may be partly filled and should
// not be used.
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  try {
    return Parse(argc, argv, options, false);
  } catch (const OptionError& e) {
    std::cerr << "zorvane-forward: " << e.what() << "\n(see zorvane-forward --help)\n";
    return 1;
  }
}

// Starts from default Options, not from the running settings, so an option removed from the file
// goes back to its default. Credentials are read again as well. A failure leaves by exception, so
// the caller never gets a half-filled result.
Options ReadOptionsAgain(int argc, char** argv) {
  Options options;
  Parse(argc, argv, options, true);
  return options;
}

}  // namespace vyr::tools::forward
