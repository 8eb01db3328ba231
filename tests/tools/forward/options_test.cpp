// The forwarder's settings: broker addresses and credentials, which must never be taken from a
// file that others may read.
#include "options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace {

using vyr::tools::forward::OptionError;
using vyr::tools::forward::ParseBrokerAddress;
using vyr::tools::forward::ReadCredentialsFile;

TEST(BrokerAddress, GoodAndBadForms) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"mqtt://broker.site:1884", true, false, "broker.site", 1884},
      {"mqtt://10.0.0.5", true, false, "10.0.0.5", 1883},
      {"mqtts://broker.site", true, true, "broker.site", 8883},
      {"mqtts://[::1]:8884/", true, true, "::1", 8884},
      {"http://broker.site", false, false, "", 0},
      {"mqtt://", false, false, "", 0},
      {"mqtt://host:", false, false, "", 0},
      {"mqtt://host:0", false, false, "", 0},
      {"mqtt://host:70000", false, false, "", 0},
      {"mqtt://host:18x", false, false, "", 0},
      {"mqtt://user:pw@host:1883", false, false, "", 0},  // credentials never in the URL
      {"mqtt://[::1", false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (!c.ok) {
      EXPECT_THROW(ParseBrokerAddress(c.url), OptionError);
      continue;
    }
    const auto address = ParseBrokerAddress(c.url);
    EXPECT_EQ(address.tls, c.tls);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(Credentials, AFileOfTheOwnerAloneIsReadAndAnyOtherRefused) {
  vyr::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* text;
    mode_t mode;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"good", "# site broker\nusername=press-7\npassword=s3cr=t\n", 0600, nullptr},
      {"crlf", "username=press-7\r\npassword=s3cr=t\r\n", 0400, nullptr},
      {"world-readable", "username=press-7\npassword=s3cr=t\n", 0644, "chmod 600"},
      {"group-readable", "username=press-7\npassword=s3cr=t\n", 0640, "chmod 600"},
      {"no user", "password=x\n", 0600, "no username"},
      {"unknown key", "username=a\npasswd=x\n", 0600, "unknown key \"passwd\""},
      {"twice", "username=a\nusername=b\n", 0600, "given twice"},
      {"no equals", "username a\n", 0600, "expected KEY=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    std::ofstream(path) << c.text;
    chmod(path.c_str(), c.mode);
    if (!c.error) {
      const auto credentials = ReadCredentialsFile(path);
      EXPECT_EQ(credentials.username, "press-7");
      EXPECT_EQ(credentials.password, "s3cr=t");
      continue;
    }
    try {
      ReadCredentialsFile(path);
      ADD_FAILURE() << "accepted";
    } catch (const OptionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ReadCredentialsFile(dir.path() + "/missing"), OptionError);
  EXPECT_THROW(ReadCredentialsFile(dir.path()), OptionError);  // not a regular file
}

TEST(Options, CredentialsInTheClearToAnotherMachineAreRefused) {
  vyr::testing::TempDir dir;
  const std::string path = dir.path() + "/credentials";
  std::ofstream(path) << "username=u\npassword=p\n";
  chmod(path.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
  };
  const Case cases[] = {
      {{"--broker", "mqtt://10.0.0.5", "--credentials", path}, 1},
      {{"--broker", "mqtts://10.0.0.5", "--credentials", path}, std::nullopt},
      {{"--broker", "mqtt://127.0.0.1:1883", "--credentials", path}, std::nullopt},
      {{"--broker", "mqtt://10.0.0.5", "--credentials", path, "--allow-plain-credentials"},
       std::nullopt},
      {{"--broker", "mqtt://10.0.0.5", "--password", "p"}, 1},  // no such option
      {{"--broker", "mqtt://10.0.0.5", "--spool-max-bytes", "1000"}, 1},
      {{"--broker", "mqtt://10.0.0.5", "--cert", "c.pem"}, 1},  // without --key
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"zorvane-forward", "--spool", dir.path() + "/spool"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    vyr::tools::forward::Options options;
    EXPECT_EQ(vyr::tools::forward::ParseOptions(static_cast<int>(argv.size()), argv.data(), options),
              c.exit);
  }
}

}  // namespace
