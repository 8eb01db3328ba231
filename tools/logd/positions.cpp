/*
 * Keeps a table from client name to user and next entry number, loaded from a text file at
 * construction and written back by Save. Set and Acknowledged change the table in memory and mark
 * it changed; nothing reaches the disk until Save runs. The helpers above the class keep the file
 * parseable: names travel as hex and users are checked on the way in and out, so each line splits
 * into three fields at the blanks.
 */
#include "positions.h"

#include <fstream>
#include <sstream>

#include "fileio.h"
#include "shellpattern.h"

namespace vyr::tools {

namespace fs = std::filesystem;

namespace {

// Hex keeps blanks and line breaks in a name from splitting its line: "a b" becomes "612062". An
// empty name becomes "-", since an empty field would vanish when read.
std::string ToHex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a byte above 127 in a signed char would give a negative index into digits.
  for (const unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

// Reverses ToHex and accepts just what it writes: an odd length or an upper-case digit gives
// nullopt.
std::optional<std::string> FromHex(const std::string& hex) {
  if (hex == "-") return std::string();
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]);
    const int lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A user as the file holds it: a uid (decimal, "-1" when not known) or a SID ("S-1-...").
bool IsUser(const std::string& text) {
  if (text.rfind("S-", 0) == 0) {
    return text.size() > 2 && text.find_first_not_of("0123456789-", 2) == std::string::npos;
  }
  // Steps over one leading minus, so "-1" passes, while "-" alone fails for want of a digit.
  const std::size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
  return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

}  // namespace

Positions::Positions(fs::path dir, std::vector<std::string> patterns, Logger log)
    : dir_(std::move(dir)), patterns_(std::move(patterns)), log_(std::move(log)) {
  std::istringstream in(fileio::ReadFrom(dir_ / "positions").value_or(""));
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream fields(line);
    std::string hex;
    Position position;
    const bool read = static_cast<bool>(fields >> hex >> position.user >> position.next) &&
                      IsUser(position.user);
    const auto name = read ? FromHex(hex) : std::nullopt;
    if (!name) {
      log_(LogLevel::Warning, "positions: line " + std::to_string(number) +
                                  " cannot be read; passed over");
      continue;
    }
    // When a name occurs twice, the later line wins.
    positions_[*name] = position;
  }
}

bool Positions::IsDurable(const std::string& name) const {
  for (const auto& pattern : patterns_) {
    if (ShellPatternMatches(pattern, name)) return true;
  }
  return false;
}

std::optional<Positions::Position> Positions::Find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = positions_.find(name);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void Positions::Set(const std::string& name, const std::string& user, std::uint64_t next) {
  std::lock_guard lock(mutex_);
  auto& position = positions_[name];
  // A user that fails IsUser is stored as "-1"; an empty one, for instance, would leave the saved
  // line a field short and unreadable at the next start.
  position.user = IsUser(user) ? user : "-1";
  position.next = next;
  changed_ = true;
}

void Positions::Acknowledged(const std::string& name, std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  const auto it = positions_.find(name);
  // Late or repeated acknowledgements never move a position back: with next at 8, entry 10 moves
  // it to 11, and entry 9 then changes nothing. Unknown names are ignored, not added.
  if (it == positions_.end() || seq < it->second.next) return;
  it->second.next = seq + 1;
  changed_ = true;
}

void Positions::Save() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (!changed_) return;
    // Cleared under the same lock that copies the table, so a change made during the writing below
    // sets it again and goes out with the next Save.
    changed_ = false;
    for (const auto& [name, position] : positions_) {
      text += ToHex(name) + " " + position.user + " " +
              std::to_string(position.next) + "\n";
    }
  }
  const fs::path temp = dir_ / "positions.tmp";
  auto file = fileio::File::Open(temp, fileio::OpenFor::Replace, 0640);
  bool ok = file && file->WriteAll(text.data(), text.size());
  file.reset();
  // Runs only after a complete write, so a failed one leaves the previous positions file in place.
  ok = ok && fileio::Replace(temp, dir_ / "positions");
  if (!ok) {
    log_(LogLevel::Warning, std::string("positions: cannot write ") + (dir_ / "positions").string() +
                                ": " + fileio::LastErrorText());
    std::lock_guard lock(mutex_);
    // Marks the table changed again, so that the next Save retries even if no position has moved.
    changed_ = true;
  }
}

}  // namespace vyr::tools
