/*
 * Supplies log messages from two sources: lines of JSON text read through a LineReader, and a
 * generator that makes sample messages. Replay pulls lines until the reader has no more, hands
 * each parsed message to the accept callback, and reports a bad line through log and carries on.
 * Generator draws on a fixed table and its running count_, so apart from the timestamp the content
 * of a message depends on that count alone.
 */
#include "replay.h"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "logjson.h"
#include "textescape.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/datetime/datetime.h"

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

namespace {
// An empty text counts as blank too. Only spaces and tabs are looked for, so other whitespace
// makes the line go to the parser.
bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}
}  // namespace

ReplayCounts Replay(LineReader& reader, const std::string& source,
                    const std::function<void(zv::LogMessage)>& accept,
                    const std::function<void(const std::string&)>& log) {
  ReplayCounts counts;
  while (auto line = reader.Next()) {
    const std::string where = source + " line " + std::to_string(line->number) + ": skipped: ";
    // Tested before the text is looked at, so an overlong line is neither parsed nor taken for a
    // blank one.
    if (line->tooLong) {
      log(where + "the line is " + std::to_string(line->length) +
          " bytes long, longer than the limit of " + std::to_string(kMaxLineLength) + " bytes");
      ++counts.skipped;
      continue;
    }
    // Blank lines enter neither count, so accepted plus skipped can be less than the lines read.
    if (IsBlank(line->text)) continue;
    try {
      accept(ParseJsonLine(line->text));
      // Reached only once accept has returned. accept runs inside the try as well, so a
      // std::exception from it logs the line and counts it as skipped.
      ++counts.accepted;
    } catch (const std::exception& e) {
      // A JsonFormatError; anything else the parse raises is still one bad line, never the end
      // of the service. The reason may quote the line: escaped, so that it stays one line.
      log(where + EscapeForTerminal(e.what()));
      ++counts.skipped;
    }
  }
  return counts;
}

zv::LogMessage Generator::Next() { return Next(vyr::iface::datetime::DateTime::Now()); }

zv::LogMessage Generator::Next(vyr::iface::datetime::DateTime at) {
  struct Pattern {
    zv::LogType type;
    const char* code;
    const char* mri;      // nullptr: none
    const char* message;  // nullptr: none
  };
  // The size is written out: with fewer than 12 rows the rest would be zeroed, and their null code
  // would go to setErrorCode.
  static const std::array<Pattern, 12> patterns = {{
      {zv::LOGTYPE_EVENT, "EV-0100", nullptr, "Job received from print server"},
      {zv::LOGTYPE_WAR, "WAR-2210", "mri://engine/toner/cyan", "Cyan toner low (8 % left)"},
      {zv::LOGTYPE_ORE, "ORE-3105", "mri://input/tray2", "Tray 2 empty: load A4 80 g/m2"},
      {zv::LOGTYPE_EVENT, "EV-0140", nullptr, "Job printed"},
      {zv::LOGTYPE_MRE, "MRE-4420", "mri://paperpath/registration",
       "Paper jam at registration: recovering"},
      {zv::LOGTYPE_PE, "PE-5012", "mri://engine/fuser", "Fuser temperature out of range"},
      {zv::LOGTYPE_WAR, "WAR-2301", "mri://finisher/stapler", "Staple cartridge nearly empty"},
      {zv::LOGTYPE_MORPE, "MORPE-6001", "mri://finisher/puncher",
       "Punch waste bin full: empty the bin"},
      {zv::LOGTYPE_EVENT, "EV-0150", nullptr, nullptr},
      {zv::LOGTYPE_ORE, "ORE-3120", "mri://output/tray1", "Output tray full"},
      {zv::LOGTYPE_MRE, "MRE-4460", "mri://paperpath/duplex",
       "Jam in the duplex path: open door C"},
      {zv::LOGTYPE_EVENT, "EV-0190", nullptr, "Engine idle"},
  }};
  // Cycles through the table: a count_ of 14 gives index 2, the ORE-3105 row.
  const auto& p = patterns[count_ % patterns.size()];
  zv::LogMessage message;
  message.setTimestamp(at);
  message.setType(p.type);
  message.setErrorCode(p.code);
  if (p.mri) message.setErrorMri(p.mri);
  if (p.message) message.setErrorMessage(p.message);
  // As 12 is a multiple of 3, only rows 0, 3, 6 and 9 ever carry job attributes. Count 0 is duplex
  // with "2-hole", 3 is neither, 6 is duplex only, and 15 has "2-hole" without duplex.
  if (count_ % 3 == 0) {
    const bool duplex = count_ % 2 == 0;
    message.setJobAttributes(zv::JobAttributes(210000, 297000, 80, "A4 plain", duplex,
                                               "mri://output/tray1", duplex ? "top-left" : "", "",
                                               count_ % 5 == 0 ? "2-hole" : "", "plain", "white",
                                               count_ % 5 == 0 ? 2 : 0, 1, false, false, "LEF"));
  }
  // Advanced last, so the row and the job attributes come from the same count.
  ++count_;
  return message;
}

}  // namespace vyr::tools
