/*
 * Decides which log entries pass, by a set of type numbers and a list of code patterns. The Add
 * methods check their input and throw std::invalid_argument on a bad one, so Matches works only on
 * known types and accepted patterns. An entry has to satisfy both kinds of condition, and a kind
 * that was never filled lets everything through.
 */
#include "entryfilter.h"

#include <cctype>

#include "logjson.h"
#include "shellpattern.h"

namespace vyr::tools {

namespace {


std::string Upper(std::string_view text) {
  std::string upper(text);
  // The cast to unsigned char matters: toupper is undefined for a negative char, which a byte
  // above 127 can be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::string_view Trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

void EntryFilter::AddTypes(std::string_view list) {
  for (;;) {
    const auto comma = list.find(',');
    const auto name = Trimmed(list.substr(0, comma));
    // " pe" becomes "LOGTYPE_PE". An empty name, as after the comma in "PE,", becomes the bare
    // prefix and is refused.
    std::string full = Upper(name);
    if (full.rfind("LOGTYPE_", 0) != 0) full = "LOGTYPE_" + full;
    int found = -1;
    for (int i = 0; i < kLogTypeNameCount; ++i) {
      if (full == LogTypeNames()[i]) found = i;
    }
    if (found < 0) {
      throw std::invalid_argument("\"" + std::string(name) +
                                  "\" is not a log type (WAR, ORE, MRE, PE, MORPE or EVENT)");
    }
    // The index in LogTypeNames() doubles as the type's number, which Matches compares with
    // getType().
    types_.insert(found);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

void EntryFilter::AddCodePattern(std::string pattern) {
  if (const std::string why = PatternError(pattern); !why.empty()) {
    throw std::invalid_argument("bad pattern \"" + pattern + "\": " + why);
  }
  codePatterns_.push_back(std::move(pattern));
}

std::string EntryFilter::PatternError(std::string_view pattern) {
  if (pattern.empty()) return "it is empty";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return "it ends with a '\\' that escapes nothing";
      // Steps over the escaped character, so that "\[" opens no set.
      ++i;
    } else if (pattern[i] == '[') {
      // A ']' right after '[' (or "[!", "[^") belongs to the set; the next one closes it.
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      const auto close = pattern.find(']', j);
      if (close == std::string_view::npos) return "a '[' without its closing ']'";
      // Goes on after the set: in "[]a]" the search starts at 2 and finds the close at 3.
      i = close;
    }
  }
  return "";
}

bool EntryFilter::Matches(const vyr::iface::zorvane::LogMessage& message) const {
  if (!types_.empty() && types_.count(message.getType()) == 0) return false;
  if (codePatterns_.empty()) return true;
  const std::string code = message.getErrorCode();
  for (const auto& pattern : codePatterns_) {
    if (ShellPatternMatches(pattern, code)) return true;
  }
  return false;
}

}  // namespace vyr::tools
