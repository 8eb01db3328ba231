// The Windows peer checks, pipe names and pipe security, from their sources: who is admitted
// and trusted, what goes into a pipe's name, and that the allow settings take SIDs only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "recording_sink.h"
#include "settings.h"
#include "windows/identity.h"

namespace {

using namespace vyr::proglibs::ipc2;

PeerIdentity Peer(std::string user, std::vector<std::string> groups = {}) {
  PeerIdentity peer;
  peer.credentials.pid = 42;
  peer.credentials.user = std::move(user);
  peer.groups = std::move(groups);
  return peer;
}

constexpr const char* kOwn = "S-1-5-21-1-2-3-1000";
constexpr const char* kOther = "S-1-5-21-1-2-3-1001";
constexpr const char* kGroup = "S-1-5-21-1-2-3-513";

TEST(WindowsPeers, ServiceAdmitsItsUserAndTheAllowedUsersAndGroupsOnly) {
  Settings settings;
  settings.allowSids = {"S-1-5-21-9-9-9-2000", kGroup};
  const struct {
    PeerIdentity peer;
    std::string own;
    bool admitted;
  } cases[] = {
      {Peer(kOwn), kOwn, true},
      {Peer(kOther), kOwn, false},
      {Peer("S-1-5-21-9-9-9-2000"), kOwn, true},
      {Peer(kOther, {"S-1-1-0", kGroup}), kOwn, true},  // a member of an allowed group
      {Peer(kOther, {"S-1-1-0"}), kOwn, false},
      {Peer(""), kOwn, false},   // not identified
      {Peer(kOwn), "", false},   // we do not know who we are: nobody
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.credentials.user + " as seen by " + c.own);
    EXPECT_EQ(IsPeerAllowed(c.peer, c.own, settings), c.admitted);
  }
}

TEST(WindowsPeers, ClientTrustsItsUserLocalSystemAndTheServiceSidsOnly) {
  Settings settings;
  settings.serviceSids = {kOther};
  settings.allowSids = {"S-1-5-21-9-9-9-2000"};  // whom a service admits is not whom we trust
  EXPECT_TRUE(IsServiceTrusted(Peer(kOwn), kOwn, settings));
  EXPECT_TRUE(IsServiceTrusted(Peer("S-1-5-18"), kOwn, settings));
  EXPECT_TRUE(IsServiceTrusted(Peer(kOther), kOwn, settings));
  EXPECT_FALSE(IsServiceTrusted(Peer("S-1-5-21-9-9-9-2000"), kOwn, settings));
  EXPECT_FALSE(IsServiceTrusted(Peer(kOther, {kOwn}), kOwn, {}));  // groups do not count here
  EXPECT_FALSE(IsServiceTrusted(Peer(""), kOwn, settings));
}

TEST(WindowsPipes, NamesComeFromTheUserAndAPlainServiceNameOnly) {
  _putenv_s("VYR_IPC_DIR", "");
  std::string error;
  const std::string own = OwnUserSid(error);
  ASSERT_FALSE(own.empty()) << error;
  const PipeName plain = PipeNameOf("ZORVANE");
  EXPECT_EQ(plain.text, "\\\\.\\pipe\\vyr-ipc-" + own + "-ZORVANE");
  for (const char* bad : {"", "..\\x", "a/b", ".hidden", "a b", "x\\\\.\\pipe\\y"}) {
    SCOPED_TRACE(bad);
    const PipeName refused = PipeNameOf(bad);
    EXPECT_TRUE(refused.name.empty());
    EXPECT_FALSE(refused.error.empty());
  }
  // VYR_IPC_DIR gives a namespace of its own; its text never appears in the name.
  _putenv_s("VYR_IPC_DIR", "C:\\some\\dir");
  const PipeName a = PipeNameOf("ZORVANE");
  _putenv_s("VYR_IPC_DIR", "C:\\other\\dir");
  const PipeName b = PipeNameOf("ZORVANE");
  _putenv_s("VYR_IPC_DIR", "");
  EXPECT_NE(a.text, b.text);
  EXPECT_NE(a.text, plain.text);
  EXPECT_EQ(a.text.find("some"), std::string::npos);
  EXPECT_EQ(a.text.rfind("\\\\.\\pipe\\vyr-ipc-" + own + "-", 0), 0u);
}

TEST(WindowsPipes, SecurityAdmitsTheUserAndTheAllowedSidsAndTakesNoOtherText) {
  _putenv_s("VYR_IPC_ALLOW_SIDS", "S-1-5-21-9-9-9-2000,(A;;GA;;;WD),S-1-5-,bogus");
  vyr::testing::RecordingSink sink;
  const Settings settings = Settings::Read();
  _putenv_s("VYR_IPC_ALLOW_SIDS", "");
  EXPECT_EQ(settings.allowSids, (std::vector<std::string>{"S-1-5-21-9-9-9-2000"}));
  EXPECT_EQ(sink.Reports().size(), 3u);  // each refused item once
  std::string error;
  const std::string sddl = PipeSecurity(settings, error);
  const std::string own = OwnUserSid(error);
  EXPECT_EQ(sddl, "D:P(A;;GA;;;" + own + ")(A;;0x12008b;;;S-1-5-21-9-9-9-2000)");
}

}  // namespace
