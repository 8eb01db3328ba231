#include "textescape.h"

#include <string_view>

#include "vyr/diagnostics/sink.h"

namespace vyr::tools {
namespace {

// The length of the UTF-8 sequence at `text[i]`, or 0 when the bytes there are not UTF-8
// (a stray or overlong byte, a surrogate, a sequence cut short).
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  const std::size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0) ||
      (lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string EscapeForTerminal(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string line = vyr::diagnostics::EscapeForLine(text);
  std::string out;
  out.reserve(line.size());
  const auto escape = [&](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  };
  for (std::size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    if (lead < 0x80) {
      out += line[i++];
      continue;
    }
    const std::size_t n = Utf8Length(line, i);
    // U+0080 to U+009F, the C1 controls: some terminals obey U+009B as they obey ESC [.
    const bool c1 = n == 2 && lead == 0xC2 && static_cast<unsigned char>(line[i + 1]) < 0xA0;
    if (n > 0 && !c1) {
      out.append(line, i, n);
      i += n;
    } else if (c1) {
      escape(lead);
      escape(static_cast<unsigned char>(line[i + 1]));
      i += 2;
    } else {
      escape(lead);
      ++i;
    }
  }
  return out;
}

}  // namespace vyr::tools
