// fileio: the operating system's file calls behind the segment store, the journal and the
// durable clients' positions (and where a user's state lives), so that their logic is the same
// on every system. fileio_posix.cpp makes them with POSIX calls (open, flock, fdatasync,
// getrandom, mkdir with a mode), fileio_windows.cpp with Win32 (CreateFile, LockFileEx,
// FlushFileBuffers, BCryptGenRandom, CreateDirectory).
//
// Permissions: on POSIX a directory and a file are made with the mode given, and a store's
// directory is judged by its owner and mode bits (InspectDirectory). On Windows the mode is
// not used: what is made gets the default ACL, inherited from its folder, so who may read a
// journal is what that folder's ACL allows; InspectDirectory tells only that it is a directory.
//
// Errors: a call that fails returns false (or nothing); LastErrorText then says why, on the
// calling thread, until the next call of this seam fails.
//
// Threading: the functions may be called from any thread. A File is used by one thread at a
// time (its owner's lock); it owns its descriptor (handle), which no child process inherits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vyr::tools::fileio {

// How a File is opened. Every file is opened so that others may read, write, rename and
// remove it meanwhile (on Windows too: a reader never keeps the writer from replacing a file).
enum class OpenFor {
  Read,     // an existing file, to read
  Write,    // an existing file, to write (and cut) from its start
  Replace,  // made, or cut to nothing, to write from its start
  Append,   // made, or cut to nothing; every write goes to its end
  Lock,     // made if missing, to hold a lock on (TryLock)
};

class File {
 public:
  // Nothing when it cannot be opened (LastErrorText). `mode` is the POSIX mode of a file made.
  static std::unique_ptr<File> Open(const std::filesystem::path& path, OpenFor how,
                                    unsigned mode);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The whole of `size` bytes, or false.
  bool WriteAll(const char* data, std::size_t size);
  // Exactly `size` bytes at `offset`, or false (an error, or the file is shorter).
  bool ReadAt(char* data, std::size_t size, std::uint64_t offset) const;
  // What was written is on the disk (fdatasync; FlushFileBuffers).
  bool Datasync() const;
  // The file is `size` bytes long.
  bool Truncate(std::uint64_t size) const;
  // Takes an exclusive lock on the file without waiting; false when another open file of it
  // (in this process or another) holds one. It is held until the File is closed or its
  // process ends (flock; LockFileEx of one byte far past its end).
  bool TryLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Handle;
  File(std::unique_ptr<Handle> handle, std::filesystem::path path);

  const std::unique_ptr<Handle> handle_;
  const std::filesystem::path path_;
};

// The bytes of a file from `offset` to its end; nothing when it cannot be opened.
std::optional<std::string> ReadFrom(const std::filesystem::path& path, std::uint64_t offset = 0);

// Makes the directory (with `mode` on POSIX); true also when it is there already.
bool MakeDirectory(const std::filesystem::path& dir, unsigned mode);

// What a store needs to know of its directory before it uses it.
struct DirectoryInfo {
  bool directory = false;
  bool ours = false;            // owned by this process's user (always, on Windows)
  bool othersMayWrite = false;  // group or others may write to it (never told, on Windows)
};
// Nothing when it cannot be looked at (LastErrorText).
std::optional<DirectoryInfo> InspectDirectory(const std::filesystem::path& dir);

// When the file was last written; nothing when it cannot be told.
std::optional<std::chrono::system_clock::time_point> ModifiedTime(const std::filesystem::path& path);

// Puts `from` in the place of `to` in one step (rename; MoveFileEx, written through). On
// Windows a `to` that another process has open cannot be replaced: Replace waits for it to be
// closed for at most 200 ms (the readers of a journal hold a file for one read).
bool Replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file: its name goes at once, even while it is open (unlink; on Windows, where an
// open file removed keeps its name until its last handle closes, it is first renamed to
// "<name>.removed-<pid>-<n>", which no reader lists, then removed).
bool Remove(const std::filesystem::path& path);

// Makes the names in `dir` (made, renamed, removed) durable: fsync of the directory on POSIX;
// nothing on Windows, where NTFS journals its own metadata and Replace writes through.
void SyncDirectory(const std::filesystem::path& dir);

// `size` bytes from the system's random source (getrandom; BCryptGenRandom); false if none.
bool RandomBytes(void* data, std::size_t size);

// Names this boot of the machine: the same text for every process until it restarts, another
// one after (36 characters: the kernel's boot_id on Linux; the system's boot time, in the same
// shape, on Windows); empty when it cannot be told.
std::string BootId();

// The user this process runs as, as a peer's credentials name it: the uid in decimal on POSIX,
// the user's SID (S-1-5-...) on Windows.
std::string CurrentUser();

// Where this user's state lives: $XDG_STATE_HOME (a rooted path), else $HOME/.local/state on
// POSIX, else %LOCALAPPDATA% on Windows; nothing when none of them is set.
std::optional<std::filesystem::path> UserStateHome();
// Where a system service's state lives (/var/lib); nothing on Windows, which has no system
// service of ours.
std::optional<std::filesystem::path> SystemStateHome();

// Why the last call of this seam on this thread failed (strerror; the system's message).
std::string LastErrorText();

}  // namespace vyr::tools::fileio
