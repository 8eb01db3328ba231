// DateTime: the calendar arithmetic behind its text form, FromParts and Parse.
//
// The instant is a count of microseconds since 1970-01-01T00:00:00Z on the proleptic Gregorian
// calendar, without leap seconds (a day has 86400 seconds). Years are numbered astronomically
// (year 0 is 1 BC). The text form is built by hand, digit by digit, so no locale of any stream
// or of the program can change it.
//
// Years 0000 to 9999 are written with four digits, as in 2026-12-23T10:32:45.123456Z. Every other
// year that the 64-bit count reaches (about 290,000 years either side of the epoch) is written in
// the expanded form of ISO 8601 with a sign and six digits, as in +012345-01-01T00:00:00.000000Z
// or -000001-12-31T23:59:59.999999Z, so that every value has a text and Parse reads each one
// back.
#include "vyr/iface/datetime/datetime.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vyr::iface::datetime {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Floor division and its non-negative remainder, so that instants before the epoch fall on the
// right day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since the epoch of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;                               // [0, 399]
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;            // [0, 11]
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;                // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;       // [0, 146096]
  return era * 146097 + doe - 719468;
}

// The date of a day count since the epoch (H. Hinnant's civil_from_days).
CivilDate CivilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool IsLeapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool ValidParts(std::int64_t year, int month, int day, int hour, int minute, int second,
                int microsecond) {
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour >= 0 &&
         hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 &&
         microsecond >= 0 && microsecond < kMicrosPerSecond;
}

// days * kMicrosPerDay + timeOfDay, or nothing when that leaves the 64-bit range.
// 0 <= timeOfDay < kMicrosPerDay.
std::optional<std::int64_t> Combine(std::int64_t days, std::int64_t timeOfDay) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (days >= 0) {
    if (days > kMax / kMicrosPerDay) return std::nullopt;
    const std::int64_t start = days * kMicrosPerDay;
    if (start > kMax - timeOfDay) return std::nullopt;
    return start + timeOfDay;
  }
  // Before the epoch: count from the start of the next day backwards, so that the last
  // representable day (the one holding the smallest value) is reachable.
  if (days + 1 < kMin / kMicrosPerDay) return std::nullopt;
  const std::int64_t next = (days + 1) * kMicrosPerDay;
  const std::int64_t back = kMicrosPerDay - timeOfDay;  // in (0, kMicrosPerDay]
  if (next < kMin + back) return std::nullopt;
  return next - back;
}

void PutDigits(std::string& out, std::int64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

std::string Format(std::int64_t micros) {
  const std::int64_t days = FloorDiv(micros, kMicrosPerDay);
  // The remainder, taken without multiplying back: days * kMicrosPerDay leaves the 64-bit range
  // on the first day of the smallest values.
  std::int64_t timeOfDay = micros % kMicrosPerDay;
  if (timeOfDay < 0) timeOfDay += kMicrosPerDay;  // [0, kMicrosPerDay)
  const CivilDate date = CivilFromDays(days);
  std::string out;
  out.reserve(32);
  if (date.year >= 0 && date.year <= 9999) {
    PutDigits(out, date.year, 4);
  } else {
    out.push_back(date.year < 0 ? '-' : '+');
    PutDigits(out, date.year < 0 ? -date.year : date.year, 6);
  }
  out.push_back('-');
  PutDigits(out, date.month, 2);
  out.push_back('-');
  PutDigits(out, date.day, 2);
  out.push_back('T');
  const std::int64_t seconds = timeOfDay / kMicrosPerSecond;
  PutDigits(out, seconds / 3600, 2);
  out.push_back(':');
  PutDigits(out, seconds / 60 % 60, 2);
  out.push_back(':');
  PutDigits(out, seconds % 60, 2);
  out.push_back('.');
  PutDigits(out, timeOfDay % kMicrosPerSecond, 6);
  out.push_back('Z');
  return out;
}

// A small cursor over the text for Parse; every reader fails without moving past the end.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  bool Char(char expected) {
    if (pos_ < text_.size() && text_[pos_] == expected) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly `count` decimal digits.
  bool Digits(int count, std::int64_t& value) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    return true;
  }

  // One to six fraction digits, scaled to microseconds.
  bool Fraction(std::int64_t& micros) {
    micros = 0;
    int count = 0;
    while (count < 6 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      micros = micros * 10 + (text_[pos_] - '0');
      ++pos_;
      ++count;
    }
    if (count == 0) return false;
    for (int i = count; i < 6; ++i) micros *= 10;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

DateTime DateTime::Now() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return DateTime(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count());
}

DateTime DateTime::FromMicroseconds(std::int64_t microsecondsSinceEpoch) {
  return DateTime(microsecondsSinceEpoch);
}

DateTime DateTime::FromParts(int year, int month, int day, int hour, int minute, int second,
                             int microsecond) {
  if (year < 0 || year > 9999) {
    throw std::invalid_argument("DateTime::FromParts: year " + std::to_string(year) +
                                " is outside 0 to 9999");
  }
  if (!ValidParts(year, month, day, hour, minute, second, microsecond)) {
    throw std::invalid_argument(
        "DateTime::FromParts: no such date or time: " + std::to_string(year) + "-" +
        std::to_string(month) + "-" + std::to_string(day) + " " + std::to_string(hour) + ":" +
        std::to_string(minute) + ":" + std::to_string(second) + "." + std::to_string(microsecond));
  }
  const std::int64_t timeOfDay =
      ((std::int64_t{hour} * 60 + minute) * 60 + second) * kMicrosPerSecond + microsecond;
  // Years 0 to 9999 are far inside the 64-bit range.
  return DateTime(*Combine(DaysFromCivil(year, month, day), timeOfDay));
}

std::optional<DateTime> DateTime::Parse(std::string_view text) {
  Reader in(text);
  std::int64_t year = 0;
  if (in.Char('+')) {
    if (!in.Digits(6, year)) return std::nullopt;
  } else if (in.Char('-')) {
    if (!in.Digits(6, year)) return std::nullopt;
    year = -year;
  } else if (!in.Digits(4, year)) {
    return std::nullopt;
  }
  std::int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
  if (!in.Char('-') || !in.Digits(2, month) || !in.Char('-') || !in.Digits(2, day) ||
      !in.Char('T') || !in.Digits(2, hour) || !in.Char(':') || !in.Digits(2, minute) ||
      !in.Char(':') || !in.Digits(2, second)) {
    return std::nullopt;
  }
  if (in.Char('.') && !in.Fraction(micros)) return std::nullopt;
  if (!in.Char('Z') || !in.AtEnd()) return std::nullopt;
  if (!ValidParts(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                  static_cast<int>(minute), static_cast<int>(second),
                  static_cast<int>(micros))) {
    return std::nullopt;
  }
  const std::int64_t timeOfDay = ((hour * 60 + minute) * 60 + second) * kMicrosPerSecond + micros;
  const std::optional<std::int64_t> total =
      Combine(DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)), timeOfDay);
  if (!total) return std::nullopt;
  return DateTime(*total);
}

bool operator==(const DateTime& a, const DateTime& b) {
  return a.Microseconds() == b.Microseconds();
}

bool operator<(const DateTime& a, const DateTime& b) { return a.Microseconds() < b.Microseconds(); }

std::ostream& operator<<(std::ostream& stream, const DateTime& value) {
  // One formatted insertion of the whole text: a width applies to all of it and is reset.
  return stream << Format(value.Microseconds());
}

}  // namespace vyr::iface::datetime
