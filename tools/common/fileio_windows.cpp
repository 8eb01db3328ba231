// fileio with Win32 calls (see fileio.h). Every file is opened sharing reading, writing and
// deletion, as POSIX files are: the service replaces and removes files while zorvane-monitor
// reads them. Handles are not inheritable. Modes are not used: what is made gets its folder's
// inherited ACL.
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <sddl.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fileio.h"

namespace vyr::tools::fileio {

namespace fs = std::filesystem;

namespace {

// Why the last call of this seam failed, on this thread.
thread_local DWORD lastError = 0;

bool Failed() {
  lastError = GetLastError();
  return false;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE OpenHandle(const fs::path& path, DWORD access, DWORD disposition) {
  const HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) lastError = GetLastError();
  return h;
}

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

struct File::Handle {
  Handle(HANDLE h, bool append) : handle(h), appending(append) {}
  ~Handle() { CloseHandle(handle); }
  const HANDLE handle;
  const bool appending;
};

File::File(std::unique_ptr<Handle> handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}

File::~File() = default;

std::unique_ptr<File> File::Open(const fs::path& path, OpenFor how, unsigned) {
  DWORD access = GENERIC_WRITE;
  DWORD disposition = CREATE_ALWAYS;
  switch (how) {
    case OpenFor::Read: access = GENERIC_READ; disposition = OPEN_EXISTING; break;
    case OpenFor::Write: disposition = OPEN_EXISTING; break;
    case OpenFor::Replace: break;
    case OpenFor::Append: break;
    case OpenFor::Lock: access = GENERIC_READ | GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
  }
  const HANDLE h = OpenHandle(path, access, disposition);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<File>(
      new File(std::make_unique<Handle>(h, how == OpenFor::Append), path));
}

bool File::WriteAll(const char* data, std::size_t size) {
  if (handle_->appending) {
    // At the end as it is now: a Truncate may have cut the file since the last write.
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle_->handle, zero, nullptr, FILE_END)) return Failed();
  }
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!WriteFile(handle_->handle, data, chunk, &n, nullptr)) return Failed();
    if (n == 0) return Failed();
    data += n;
    size -= n;
  }
  return true;
}

bool File::ReadAt(char* data, std::size_t size, std::uint64_t offset) const {
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    OVERLAPPED at = At(offset);
    DWORD n = 0;
    if (!ReadFile(handle_->handle, data, chunk, &n, &at)) return Failed();
    if (n == 0) {
      lastError = ERROR_HANDLE_EOF;
      return false;
    }
    data += n;
    size -= n;
    offset += n;
  }
  return true;
}

bool File::Datasync() const { return FlushFileBuffers(handle_->handle) ? true : Failed(); }

bool File::Truncate(std::uint64_t size) const {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(handle_->handle, to, nullptr, FILE_BEGIN)) return Failed();
  return SetEndOfFile(handle_->handle) ? true : Failed();
}

bool File::TryLock() {
  // A byte far past the end, which no read of the file reaches: Windows' locks are mandatory,
  // so a lock on its first byte would fail a copy of the folder.
  OVERLAPPED at = At(1ull << 62);
  if (LockFileEx(handle_->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    return true;
  }
  return Failed();
}

std::optional<std::string> ReadFrom(const fs::path& path, std::uint64_t offset) {
  const HANDLE h = OpenHandle(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buffer[64 << 10];
  for (;;) {
    OVERLAPPED at = At(offset);
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, &at) || n == 0) break;  // the end, or an error
    out.append(buffer, n);
    offset += n;
  }
  CloseHandle(h);
  return out;
}

bool MakeDirectory(const fs::path& dir, unsigned) {
  if (CreateDirectoryW(dir.c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  // There already (a drive's root answers "access denied" rather than "exists").
  if (attributes != INVALID_FILE_ATTRIBUTES && (error == ERROR_ALREADY_EXISTS ||
                                                (attributes & FILE_ATTRIBUTE_DIRECTORY))) {
    return true;
  }
  lastError = error;
  return false;
}

std::optional<DirectoryInfo> InspectDirectory(const fs::path& dir) {
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    lastError = GetLastError();
    return std::nullopt;
  }
  DirectoryInfo info;
  info.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Who may write to it is its ACL's matter, which is not judged here (see fileio.h).
  info.ours = true;
  info.othersMayWrite = false;
  return info;
}

std::optional<std::chrono::system_clock::time_point> ModifiedTime(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    lastError = GetLastError();
    return std::nullopt;
  }
  // 100 ns units since 1601-01-01; the Unix epoch is 11644473600 s later.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t kEpoch = 116444736000000000ull;
  const auto since = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kEpoch));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

bool Replace(const fs::path& from, const fs::path& to) {
  // A file that is open (a reader of another process, for the length of its read) cannot be
  // replaced, even when it shares deletion: the replace is tried again, for at most
  // kReplaceWait, rather than leave the old file in place.
  constexpr DWORD kReplaceWait = 200;  // ms
  constexpr DWORD kReplaceStep = 5;    // ms
  for (DWORD waited = 0;; waited += kReplaceStep) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        waited >= kReplaceWait) {
      lastError = error;
      return false;
    }
    Sleep(kReplaceStep);
  }
}

bool Remove(const fs::path& path) {
  static std::atomic<std::uint64_t> removed{0};
  fs::path gone = path;
  gone += ".removed-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(removed.fetch_add(1));
  // The name goes first; the file itself once every handle to it is closed.
  if (!MoveFileExW(path.c_str(), gone.c_str(), 0)) return Failed();
  return DeleteFileW(gone.c_str()) ? true : Failed();
}

void SyncDirectory(const fs::path&) {}

bool RandomBytes(void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ULONG chunk = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
      lastError = static_cast<DWORD>(status);
      return false;
    }
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

std::string BootId() {
  // The time the system booted, as the kernel keeps it (in 100 ns units), written in the shape
  // of Linux's boot_id.
  SYSTEM_TIMEOFDAY_INFORMATION info{};
  ULONG length = 0;
  if (NtQuerySystemInformation(SystemTimeOfDayInformation, &info, sizeof info, &length) != 0) {
    return {};
  }
  const auto boot = static_cast<unsigned long long>(info.BootTime.QuadPart);
  if (boot == 0) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx", 0ull, 0ull, 0ull,
                (boot >> 48) & 0xFFFFull, boot & 0xFFFFFFFFFFFFull);
  return text;
}

std::string CurrentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    lastError = GetLastError();
    return {};
  }
  std::string sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size > 0) {
    std::string buffer(size, '\0');
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      LPSTR text = nullptr;
      if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
      }
    }
  }
  if (sid.empty()) lastError = GetLastError();
  CloseHandle(token);
  return sid;
}

std::optional<fs::path> UserStateHome() {
  // XDG_STATE_HOME as on POSIX (a rooted path), for a user who sets it; else the user's local
  // application data.
  if (const std::string xdg = Getenv("XDG_STATE_HOME"); !xdg.empty() &&
                                                        fs::path(xdg).has_root_directory()) {
    return fs::path(xdg);
  }
  if (const std::string local = Getenv("LOCALAPPDATA"); !local.empty() &&
                                                        fs::path(local).is_absolute()) {
    return fs::path(local);
  }
  return std::nullopt;
}

std::optional<fs::path> SystemStateHome() { return std::nullopt; }

std::string LastErrorText() {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, lastError, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return (message.empty() ? std::string("error") : message) + " (error " +
         std::to_string(lastError) + ")";
}

}  // namespace vyr::tools::fileio
