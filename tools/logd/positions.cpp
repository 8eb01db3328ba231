#include "positions.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vyr::tools {

namespace fs = std::filesystem;

namespace {

std::string ToHex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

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

}  // namespace

Positions::Positions(fs::path dir, std::vector<std::string> patterns, Logger log)
    : dir_(std::move(dir)), patterns_(std::move(patterns)), log_(std::move(log)) {
  std::ifstream in(dir_ / "positions");
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream fields(line);
    std::string hex;
    Position position;
    const bool read = static_cast<bool>(fields >> hex >> position.uid >> position.next);
    const auto name = read ? FromHex(hex) : std::nullopt;
    if (!name) {
      log_(LogLevel::Warning, "positions: line " + std::to_string(number) +
                                  " cannot be read; passed over");
      continue;
    }
    positions_[*name] = position;
  }
}

bool Positions::IsDurable(const std::string& name) const {
  for (const auto& pattern : patterns_) {
    if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

std::optional<Positions::Position> Positions::Find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = positions_.find(name);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void Positions::Set(const std::string& name, std::int64_t uid, std::uint64_t next) {
  std::lock_guard lock(mutex_);
  auto& position = positions_[name];
  position.uid = uid;
  position.next = next;
  changed_ = true;
}

void Positions::Acknowledged(const std::string& name, std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  const auto it = positions_.find(name);
  if (it == positions_.end() || seq < it->second.next) return;
  it->second.next = seq + 1;
  changed_ = true;
}

void Positions::Save() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (!changed_) return;
    changed_ = false;
    for (const auto& [name, position] : positions_) {
      text += ToHex(name) + " " + std::to_string(position.uid) + " " +
              std::to_string(position.next) + "\n";
    }
  }
  const fs::path temp = dir_ / "positions.tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  ok = ok && rename(temp.c_str(), (dir_ / "positions").c_str()) == 0;
  const std::string error = ok ? std::string() : std::strerror(errno);
  if (!ok) unlink(temp.c_str());  // gives back what it took of a full disk
  bool failedBefore = false;
  {
    std::lock_guard lock(mutex_);
    failedBefore = failing_;
    failing_ = !ok;
    if (!ok) changed_ = true;
  }
  // Told once when it begins to fail (it is tried again at every Save), and once it works again.
  if (!ok && !failedBefore) {
    log_(LogLevel::Warning, "positions: cannot write " + (dir_ / "positions").string() + ": " +
                                error + "; tried again until it can be written");
  } else if (ok && failedBefore) {
    log_(LogLevel::Info, "positions: " + (dir_ / "positions").string() + " written again");
  }
}

}  // namespace vyr::tools
