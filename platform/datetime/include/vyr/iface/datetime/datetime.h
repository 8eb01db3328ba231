// DateTime: an instant in UTC, to the microsecond.
//
// A value type: copies are independent; the default value is the epoch,
// 1970-01-01T00:00:00.000000Z. Its text form is ISO-8601 with six fraction digits and a Z, for
// example 2026-12-23T10:32:45.123456Z, for every year from 0000 to 9999. The other years that
// the 64-bit count reaches (about 290,000 years either side of the epoch; year 0 is 1 BC) are
// written in ISO-8601's expanded form, a sign and six digits: +010000-01-01T00:00:00.000000Z,
// -000001-12-31T23:59:59.999999Z. No leap seconds; the text never depends on a locale.
// Threading: none of its own; distinct values may be used on any threads.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "vyr/iface/datetime/export.h"

namespace vyr::iface::datetime {

class VYR_DATETIME_API DateTime {
 public:
  DateTime() = default;

  // The current time of the system clock.
  static DateTime Now();
  // From microseconds since the epoch (negative: before it).
  static DateTime FromMicroseconds(std::int64_t microsecondsSinceEpoch);
  // From calendar parts in UTC. Raises std::invalid_argument for a date or time that does not
  // exist (month 13, 30 February, hour 24...) or a year outside 0 to 9999.
  static DateTime FromParts(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0, int microsecond = 0);
  // Reads the text form that operator<< writes, the expanded form for any year included; also
  // accepts fewer fraction digits, or none. Gives nothing for any other text, for a date or time
  // that does not exist, and for an instant outside the 64-bit range.
  static std::optional<DateTime> Parse(std::string_view text);

  std::int64_t Microseconds() const { return microseconds_; }

 private:
  explicit DateTime(std::int64_t microseconds) : microseconds_(microseconds) {}
  std::int64_t microseconds_ = 0;
};

VYR_DATETIME_API bool operator==(const DateTime& a, const DateTime& b);
VYR_DATETIME_API bool operator<(const DateTime& a, const DateTime& b);
// Writes the ISO-8601 text as one formatted insertion (a field width applies to all of it).
VYR_DATETIME_API std::ostream& operator<<(std::ostream& stream, const DateTime& value);

}  // namespace vyr::iface::datetime
