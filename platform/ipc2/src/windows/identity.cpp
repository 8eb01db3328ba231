// Identities, peer checks and pipe names on Windows.
#include "windows/identity.h"

#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "servicename.h"
#include "vyr/proglibs/ipc2/settings.h"
#include "windows/winerror.h"

namespace vyr::proglibs::ipc2 {

namespace {

// Works out which user and groups a process runs as, decides from that whether a peer may talk to
// us, and builds the name and security descriptor of a service's pipe. Identities flow from a pipe
// to a process id, to that process's token, to SID texts in a PeerIdentity, which the checks
// compare with our own SID and the SIDs in the settings. An empty user stands for an unknown
// identity, and both checks refuse it. Handle closes the process and token handles on every return
// path. Nothing is cached: our own SID is read from the token at each call.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    // Both values mean "no handle": OpenProcess gives null on failure, while other Windows calls
    // give INVALID_HANDLE_VALUE.
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // For calls that store a handle through a pointer. It does not close a handle already held, so
  // use it on an empty Handle.
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_;
};

// Gives an empty text on failure, with the cause still in GetLastError for the caller. The system
// allocates the text, and it has to be released with LocalFree.
std::string SidText(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return {};
  std::string result(text);
  LocalFree(text);
  return result;
}

// The token's information of `kind`, in a buffer of its size; empty on failure.
std::unique_ptr<std::uint8_t[]> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind,
                                                 std::string& error) {
  DWORD size = 0;
  // This call is expected to fail for want of a buffer; it is made for the size it stores. A size
  // still 0 means a real error, such as a bad token.
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) {
    error = "GetTokenInformation: " + SystemErrorText(GetLastError());
    return nullptr;
  }
  auto buffer = std::make_unique<std::uint8_t[]>(size);
  if (!GetTokenInformation(token, kind, buffer.get(), size, &size)) {
    error = "GetTokenInformation: " + SystemErrorText(GetLastError());
    return nullptr;
  }
  return buffer;
}

std::string UserOf(HANDLE token, std::string& error) {
  const auto info = TokenInformation(token, TokenUser, error);
  if (!info) return {};
  // The SID pointer leads into the buffer of `info`, so it is turned into text while that buffer
  // is alive.
  const std::string sid = SidText(reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid);
  if (sid.empty()) error = "ConvertSidToStringSid: " + SystemErrorText(GetLastError());
  return sid;
}

// FNV-1a, 64 bits: the namespace part of a pipe name, from VYR_IPC_DIR.
std::uint64_t Hash(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The unsigned type matters: a byte such as 0xC3 held in a signed char would be sign-extended,
  // and the xor would change the upper bits too. Client and service must get the same hash from
  // the same text, or they look for different pipes.
  for (const unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

std::string OwnUserSid(std::string& error) {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) {
    error = "OpenProcessToken: " + SystemErrorText(GetLastError());
    return {};
  }
  return UserOf(token.get(), error);
}

PeerIdentity IdentifyProcess(DWORD pid) {
  PeerIdentity peer;
  // Set before anything can fail, so that WhyNotTrusted can name the process even when its user
  // stays unknown.
  peer.credentials.pid = pid;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) {
    peer.error = "OpenProcess: " + SystemErrorText(GetLastError());
    return peer;
  }
  Handle token;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.out())) {
    peer.error = "OpenProcessToken: " + SystemErrorText(GetLastError());
    return peer;
  }
  peer.credentials.user = UserOf(token.get(), peer.error);
  if (peer.credentials.user.empty()) return peer;
  std::string ignored;  // without its groups a peer is checked by its user alone
  if (const auto info = TokenInformation(token.get(), TokenGroups, ignored)) {
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(info.get());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      const SID_AND_ATTRIBUTES& g = groups->Groups[i];
      // A deny-only group does not grant access and must not admit a peer. For example, an
      // administrator's process that is not elevated carries S-1-5-32-544 as deny-only, so
      // allowing that SID does not admit it.
      if ((g.Attributes & SE_GROUP_ENABLED) == 0 || (g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY)) {
        continue;
      }
      std::string sid = SidText(g.Sid);
      if (!sid.empty()) peer.groups.push_back(std::move(sid));
    }
  }
  return peer;
}

bool IsPeerAllowed(const PeerIdentity& peer, const std::string& ownSid, const Settings& settings) {
  const std::string& user = peer.credentials.user;
  // Without this test, two failed lookups would compare equal as empty texts and the peer would
  // pass as our own user.
  if (user.empty() || ownSid.empty()) return false;
  if (user == ownSid) return true;
  const auto allowed = [&](const std::string& sid) {
    return std::find(settings.allowSids.begin(), settings.allowSids.end(), sid) !=
           settings.allowSids.end();
  };
  return allowed(user) || std::any_of(peer.groups.begin(), peer.groups.end(), allowed);
}

// Goes by the user alone, unlike IsPeerAllowed: a service whose token merely holds a listed SID as
// a group is not accepted.
bool IsServiceTrusted(const PeerIdentity& peer, const std::string& ownSid,
                      const Settings& settings) {
  const std::string& user = peer.credentials.user;
  if (user.empty() || ownSid.empty()) return false;
  constexpr const char* kLocalSystem = "S-1-5-18";
  return user == ownSid || user == kLocalSystem ||
         std::find(settings.serviceSids.begin(), settings.serviceSids.end(), user) !=
             settings.serviceSids.end();
}

// Callers test `error`: when it is set, `name` and `text` are empty. The service name is checked
// first, so a bad one is reported without reading the token.
PipeName PipeNameOf(const std::string& serviceName) {
  PipeName result;
  if (!IsPlainServiceName(serviceName)) {
    result.error = "service name is not a plain name (letters, digits, '.', '_', '-', at most 64)";
    return result;
  }
  std::string sid = OwnUserSid(result.error);
  if (sid.empty()) return result;
  std::string text = "\\\\.\\pipe\\vyr-ipc-" + sid + "-";
  const char* dir = std::getenv(settings::kDirectory);
  // An empty variable counts as unset and adds no hash.
  if (dir != nullptr && *dir != '\0') {
    // Room for 16 digits and the terminating null; the zero padding keeps the hash at 16 digits
    // even when its value is small.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Hash(dir)));
    text += std::string(hash) + "-";
  }
  text += serviceName;
  // Every character is ASCII: the SID, the hash and a plain name.
  result.name.assign(text.begin(), text.end());
  // Must follow the assignment to `name`, which still reads `text`.
  result.text = std::move(text);
  return result;
}

// With no allowed SIDs the result holds the entry of our own user alone; each allowed SID appends
// one more. An empty result means failure, not a descriptor without entries.
std::string PipeSecurity(const Settings& settings, std::string& error) {
  const std::string own = OwnUserSid(error);
  if (own.empty()) return {};
  // Protected DACL (no inherited entries): our user all, each allowed SID reading and writing data. The
  // SIDs were checked to be SID texts when read, so they cannot add anything else.
  std::string sddl = "D:P(A;;GA;;;" + own + ")";
  // Read and write data only: FILE_GENERIC_WRITE would include FILE_CREATE_PIPE_INSTANCE,
  // with which a client could serve instances of the pipe itself.
  for (const std::string& sid : settings.allowSids) sddl += "(A;;0x12008b;;;" + sid + ")";
  return sddl;
}

namespace {

// `pidOf` is a plain function pointer, so the callers pass lambdas without captures. These also
// hide the calling convention of the Windows functions, which differs from the default on 32-bit
// x86. `what` names the function in the error text.
PeerIdentity IdentifyPipeProcess(BOOL (*pidOf)(HANDLE, PULONG), const char* what,
                                 const Stream& stream) {
  ULONG pid = 0;
  if (!pidOf(reinterpret_cast<HANDLE>(stream.NativeHandle()), &pid)) {
    PeerIdentity unknown;
    unknown.error = std::string(what) + ": " + SystemErrorText(GetLastError());
    return unknown;
  }
  return IdentifyProcess(pid);
}

}  // namespace

PeerIdentity IdentifyClient(const Stream& stream) {
  return IdentifyPipeProcess(
      [](HANDLE pipe, PULONG pid) { return GetNamedPipeClientProcessId(pipe, pid); },
      "GetNamedPipeClientProcessId", stream);
}

PeerIdentity IdentifyService(const Stream& stream) {
  return IdentifyPipeProcess(
      [](HANDLE pipe, PULONG pid) { return GetNamedPipeServerProcessId(pipe, pid); },
      "GetNamedPipeServerProcessId", stream);
}

// An empty result means admitted, so a refusal must always carry a text. IdentifyProcess keeps to
// this by setting `error` whenever it leaves the user empty. If our own SID cannot be read,
// IsPeerAllowed is false and the client is refused.
std::string WhyNotAdmitted(const PeerIdentity& client, const Settings& settings) {
  if (client.credentials.user.empty()) return client.error;
  std::string error;
  const std::string own = OwnUserSid(error);
  return IsPeerAllowed(client, own, settings) ? "" : "not an allowed user or group";
}

// As in WhyNotAdmitted, an empty result is the good outcome. The unknown user is handled first
// because IsServiceTrusted gives false for it too, and the last message would then name no user.
std::string WhyNotTrusted(const PeerIdentity& service, const Settings& settings) {
  if (service.credentials.user.empty()) {
    return "cannot tell which user runs the service (pid " +
           std::to_string(service.credentials.pid) + "): " + service.error;
  }
  std::string error;
  const std::string own = OwnUserSid(error);
  if (IsServiceTrusted(service, own, settings)) return {};
  return "the service runs as " + service.credentials.user +
         ", not as this user, LocalSystem or a user of " + settings::kServiceSids +
         "; it is not trusted";
}

// Names our SID as the text that would have to be among the service's allowed SIDs.
std::string RefusalText() {
  std::string error;
  return "the service refused this user (" + OwnUserSid(error) +
         "): it admits only its own user and the SIDs of its " + settings::kAllowSids;
}

}  // namespace vyr::proglibs::ipc2
