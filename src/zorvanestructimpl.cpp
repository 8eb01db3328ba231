// The two records, JobAttributes and LogMessage, and their implementation objects.
//
// Each record reaches its fields through an ImplHandle: a copy makes a new implementation object
// with the record's copy routine (std::make_shared, one allocation with its count), a move hands
// the object over. Comparisons go field by field in declaration order; texts compare through
// std::char_traits<char>, which orders bytes as unsigned values, a prefix before any longer text.
// The text forms are written into streams in the classic locale.
#include <locale>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "vyr/diagnostics/diagnostics.h"
#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/iface/zorvane/logtype.h"
#include "recordimpl.h"

namespace vyr::iface::zorvane {

using vyr::iface::datetime::DateTime;

// ---------------------------------------------------------------------------------------------
// JobAttributes


namespace {

// Runs whenever a handle is copied. It goes through the copy constructor of JobAttributesImpl and
// allocates, so copying a record can throw, while moving one cannot.
std::shared_ptr<JobAttributesImpl> CopyJobAttributesImpl(const JobAttributesImpl& impl) {
  return std::make_shared<JobAttributesImpl>(impl);
}

// A new stream starts with the global locale, which may group digits: 1200 could come out as
// 1,200. Setting the classic locale first makes the text the same in every process, whatever
// locale the host program has chosen.
std::ostringstream ClassicStream() {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  return stream;
}

}  // namespace

// The copy routine enters the handle together with the first object, so a later copy of the record
// knows how to duplicate it. The value constructor delegates here and can rely on a filled handle.
JobAttributes::JobAttributes()
    : handle_(&CopyJobAttributesImpl, std::make_shared<JobAttributesImpl>()) {}

// Builds a default record first and then overwrites all sixteen fields. Texts come by value and
// are moved on, so a temporary costs no copy. Neighbouring parameters often share a type (the
// first three numbers; staple, fold and punch), so swapped arguments still compile and end up in
// the wrong fields.
JobAttributes::JobAttributes(std::int32_t media_width, std::int32_t media_height,
                             std::int32_t media_weight, std::string media_name, bool is_duplex,
                             std::string output_mri, std::string staple, std::string fold,
                             std::string punch, std::string media_type, std::string media_color,
                             std::int32_t media_punch_count, std::int32_t media_cyclicity,
                             bool is_tab_inclusive_media, bool is_insert_media,
                             std::string media_feed_direction)
    : JobAttributes() {
  // The object was made a moment ago by the delegated constructor and belongs to this record
  // alone, so the writes below touch no other record.
  JobAttributesImpl& f = handle_.get();
  f.media_width = media_width;
  f.media_height = media_height;
  f.media_weight = media_weight;
  f.media_name = std::move(media_name);
  f.is_duplex = is_duplex;
  f.output_mri = std::move(output_mri);
  f.staple = std::move(staple);
  f.fold = std::move(fold);
  f.punch = std::move(punch);
  f.media_type = std::move(media_type);
  f.media_color = std::move(media_color);
  f.media_punch_count = media_punch_count;
  f.media_cyclicity = media_cyclicity;
  f.is_tab_inclusive_media = is_tab_inclusive_media;
  f.is_insert_media = is_insert_media;
  f.media_feed_direction = std::move(media_feed_direction);
}

JobAttributes::JobAttributes(const JobAttributes& other) = default;
// Because the moves are noexcept, a std::vector of records moves its elements when it grows;
// without that it would copy each one, with a new implementation object every time.
JobAttributes::JobAttributes(JobAttributes&& other) noexcept = default;
JobAttributes& JobAttributes::operator=(const JobAttributes& other) = default;
JobAttributes& JobAttributes::operator=(JobAttributes&& other) noexcept = default;
JobAttributes::~JobAttributes() = default;

std::int32_t JobAttributes::getMediaWidth() const { return handle_.get().media_width; }
// The number setters store what they get without a range check: a width of -1 is kept and read
// back as -1.
void JobAttributes::setMediaWidth(std::int32_t value) { handle_.get().media_width = value; }
std::int32_t JobAttributes::getMediaHeight() const { return handle_.get().media_height; }
void JobAttributes::setMediaHeight(std::int32_t value) { handle_.get().media_height = value; }
std::int32_t JobAttributes::getMediaWeight() const { return handle_.get().media_weight; }
void JobAttributes::setMediaWeight(std::int32_t value) { handle_.get().media_weight = value; }
// Text getters return a copy. The caller's string stays as it is when the record is changed or
// destroyed later, at the price of a copy on each call.
std::string JobAttributes::getMediaName() const { return handle_.get().media_name; }
// Taking the text by value lets one setter serve both cases: a named string is copied once into
// the parameter, a temporary not at all, and the parameter is then moved into the field.
void JobAttributes::setMediaName(std::string value) {
  handle_.get().media_name = std::move(value);
}
bool JobAttributes::getIsDuplex() const { return handle_.get().is_duplex; }
void JobAttributes::setIsDuplex(bool value) { handle_.get().is_duplex = value; }
std::string JobAttributes::getOutputMri() const { return handle_.get().output_mri; }
void JobAttributes::setOutputMri(std::string value) {
  handle_.get().output_mri = std::move(value);
}
std::string JobAttributes::getStaple() const { return handle_.get().staple; }
void JobAttributes::setStaple(std::string value) { handle_.get().staple = std::move(value); }
std::string JobAttributes::getFold() const { return handle_.get().fold; }
void JobAttributes::setFold(std::string value) { handle_.get().fold = std::move(value); }
std::string JobAttributes::getPunch() const { return handle_.get().punch; }
void JobAttributes::setPunch(std::string value) { handle_.get().punch = std::move(value); }
std::string JobAttributes::getMediaType() const { return handle_.get().media_type; }
void JobAttributes::setMediaType(std::string value) {
  handle_.get().media_type = std::move(value);
}
std::string JobAttributes::getMediaColor() const { return handle_.get().media_color; }
void JobAttributes::setMediaColor(std::string value) {
  handle_.get().media_color = std::move(value);
}
std::int32_t JobAttributes::getMediaPunchCount() const {
  return handle_.get().media_punch_count;
}
void JobAttributes::setMediaPunchCount(std::int32_t value) {
  handle_.get().media_punch_count = value;
}
std::int32_t JobAttributes::getMediaCyclicity() const { return handle_.get().media_cyclicity; }
void JobAttributes::setMediaCyclicity(std::int32_t value) {
  handle_.get().media_cyclicity = value;
}
bool JobAttributes::getIsTabInclusiveMedia() const {
  return handle_.get().is_tab_inclusive_media;
}
void JobAttributes::setIsTabInclusiveMedia(bool value) {
  handle_.get().is_tab_inclusive_media = value;
}
bool JobAttributes::getIsInsertMedia() const { return handle_.get().is_insert_media; }
void JobAttributes::setIsInsertMedia(bool value) { handle_.get().is_insert_media = value; }
std::string JobAttributes::getMediaFeedDirection() const {
  return handle_.get().media_feed_direction;
}
void JobAttributes::setMediaFeedDirection(std::string value) {
  handle_.get().media_feed_direction = std::move(value);
}

// Compares contents, not identity: a record and its copy have different implementation objects and
// are still equal. Texts must match byte for byte, so "A4" and "a4" differ.
bool JobAttributes::equals(const JobAttributes& other) const {
  return handle_.get().Fields() == other.handle_.get().Fields();
}

// Two records that differ only in a media_height of 297 and 420 order as 297 before 420. With only
// media_name differing, "A4" comes before "A4 plain". For the flags, false comes before true.
bool JobAttributes::lessThan(const JobAttributes& other) const {
  // Lexicographic over the fields: the first field that differs decides.
  return handle_.get().Fields() < other.handle_.get().Fields();
}

// Produces one line such as "JobAttributes; media_width=210; media_height=297; ...". The flags
// print as 1 or 0, since the stream has no boolalpha set. Texts go in unquoted and unescaped, so
// the form is meant for reading and cannot be split back into fields reliably.
std::string JobAttributes::toString() const {
  const JobAttributesImpl& f = handle_.get();
  std::ostringstream stream = ClassicStream();
  stream << "JobAttributes"
         << "; media_width=" << f.media_width << "; media_height=" << f.media_height
         << "; media_weight=" << f.media_weight << "; media_name=" << f.media_name
         << "; is_duplex=" << f.is_duplex << "; output_mri=" << f.output_mri
         << "; staple=" << f.staple << "; fold=" << f.fold << "; punch=" << f.punch
         << "; media_type=" << f.media_type << "; media_color=" << f.media_color
         << "; media_punch_count=" << f.media_punch_count
         << "; media_cyclicity=" << f.media_cyclicity
         << "; is_tab_inclusive_media=" << f.is_tab_inclusive_media
         << "; is_insert_media=" << f.is_insert_media
         << "; media_feed_direction=" << f.media_feed_direction;
  // From C++20 on, calling str() on an rvalue stream moves the text out of its buffer; under older
  // standards it copies, with the same result. The stream is not used afterwards.
  return std::move(stream).str();
}

// All six operators rest on equals and lessThan, so a change to the field comparison reaches them
// together.
bool operator==(const JobAttributes& a, const JobAttributes& b) { return a.equals(b); }
bool operator!=(const JobAttributes& a, const JobAttributes& b) { return !(a == b); }
bool operator<(const JobAttributes& a, const JobAttributes& b) { return a.lessThan(b); }
// "Not greater" stands in for "less or equal". This holds because the fields give a total order:
// for equal records neither is less than the other, so both <= and >= are true.
bool operator<=(const JobAttributes& a, const JobAttributes& b) { return !b.lessThan(a); }
bool operator>(const JobAttributes& a, const JobAttributes& b) { return b.lessThan(a); }
bool operator>=(const JobAttributes& a, const JobAttributes& b) { return !a.lessThan(b); }

// The number formatting is settled inside toString, on a stream of its own. Flags or a locale on
// the target stream do not reach the fields: after std::hex a width of 210 still prints as 210.
std::ostream& operator<<(std::ostream& stream, const JobAttributes& value) {
  // One formatted insertion: a width applies to the whole text and is reset.
  return stream << value.toString();
}

// ---------------------------------------------------------------------------------------------
// LogMessage


namespace {

// The copy reaches into the nested record too: a JobAttributes that is present is copied by its
// own routine and gets its own implementation object, so the two messages can be changed
// independently.
std::shared_ptr<LogMessageImpl> CopyLogMessageImpl(const LogMessageImpl& impl) {
  return std::make_shared<LogMessageImpl>(impl);
}

// Line and function come from the calling getter, so the log entry points at the getter that was
// misused and not at this helper. The file name can be taken here because the callers are in the
// same file.
void ReportAbsent(int line, const char* function) {
  qor_handle report = qor_sds_fatal(1, 11504, "Optional not assigned");
  qor_sds_log(__FILE__, line, function, "ZORVANE", report);
}

}  // namespace

LogMessage::LogMessage() : handle_(&CopyLogMessageImpl, std::make_shared<LogMessageImpl>()) {}

// The last three parameters may be std::nullopt, which leaves the field absent. An empty text is
// something else: with error_mri given as "", hasErrorMri answers true.
LogMessage::LogMessage(DateTime timestamp, LogType type, std::string error_code,
                       std::optional<std::string> error_mri,
                       std::optional<std::string> error_message,
                       std::optional<JobAttributes> job_attributes)
    : LogMessage() {
  LogMessageImpl& f = handle_.get();
  f.timestamp = std::move(timestamp);
  f.type = type;
  f.error_code = std::move(error_code);
  f.error_mri = std::move(error_mri);
  f.error_message = std::move(error_message);
  // Moving the optional moves the record inside it, which hands over its implementation object
  // instead of copying its fields.
  f.job_attributes = std::move(job_attributes);
}

LogMessage::LogMessage(const LogMessage& other) = default;
LogMessage::LogMessage(LogMessage&& other) noexcept = default;
LogMessage& LogMessage::operator=(const LogMessage& other) = default;
LogMessage& LogMessage::operator=(LogMessage&& other) noexcept = default;
LogMessage::~LogMessage() = default;

DateTime LogMessage::getTimestamp() const { return handle_.get().timestamp; }
void LogMessage::setTimestamp(DateTime value) { handle_.get().timestamp = std::move(value); }
LogType LogMessage::getType() const { return handle_.get().type; }
void LogMessage::setType(LogType value) { handle_.get().type = value; }
std::string LogMessage::getErrorCode() const { return handle_.get().error_code; }
void LogMessage::setErrorCode(std::string value) { handle_.get().error_code = std::move(value); }

bool LogMessage::hasErrorMri() const { return handle_.get().error_mri.has_value(); }
// An absent field is reported to the log and read as an empty text, which looks the same as a
// present but empty one. Callers that need the difference ask hasErrorMri first.
std::string LogMessage::getErrorMri() const {
  // Bound by reference, so the optional itself is not copied; the only copy of the text is the
  // returned one.
  const auto& field = handle_.get().error_mri;
  if (!field) {
    ReportAbsent(__LINE__, "vyr::iface::zorvane::LogMessage::getErrorMri");
    return {};
  }
  return *field;
}
// The quiet way to read the field: absence is expected here and nothing is logged. A present empty
// text is returned as it is and does not give way to the default.
std::string LogMessage::getOrDefaultErrorMri(const std::string& defaultValue) const {
  return handle_.get().error_mri.value_or(defaultValue);
}
// Assigning a text also makes the field present, even when the text is empty; only clearErrorMri
// makes it absent again.
void LogMessage::setErrorMri(std::string value) { handle_.get().error_mri = std::move(value); }
void LogMessage::clearErrorMri() { handle_.get().error_mri.reset(); }

bool LogMessage::hasErrorMessage() const { return handle_.get().error_message.has_value(); }
// Follows getErrorMri: a report and an empty text when the field is absent.
std::string LogMessage::getErrorMessage() const {
  const auto& field = handle_.get().error_message;
  if (!field) {
    ReportAbsent(__LINE__, "vyr::iface::zorvane::LogMessage::getErrorMessage");
    return {};
  }
  return *field;
}
std::string LogMessage::getOrDefaultErrorMessage(const std::string& defaultValue) const {
  return handle_.get().error_message.value_or(defaultValue);
}
void LogMessage::setErrorMessage(std::string value) {
  handle_.get().error_message = std::move(value);
}
// Clearing a field that is already absent changes nothing.
void LogMessage::clearErrorMessage() { handle_.get().error_message.reset(); }

bool LogMessage::hasJobAttributes() const { return handle_.get().job_attributes.has_value(); }
// The result is a record of its own. Changing it leaves the message untouched; to change the
// message, the altered record has to go back through setJobAttributes.
JobAttributes LogMessage::getJobAttributes() const {
  const auto& field = handle_.get().job_attributes;
  if (!field) {
    ReportAbsent(__LINE__, "vyr::iface::zorvane::LogMessage::getJobAttributes");
    return JobAttributes();
  }
  return *field;
}
JobAttributes LogMessage::getOrDefaultJobAttributes(const JobAttributes& defaultValue) const {
  const auto& field = handle_.get().job_attributes;
  // Both branches are constant references of the same type, so the choice itself copies nothing
  // and only the chosen record is copied into the result.
  return field ? *field : defaultValue;
}
void LogMessage::setJobAttributes(JobAttributes value) {
  handle_.get().job_attributes = std::move(value);
}
void LogMessage::clearJobAttributes() { handle_.get().job_attributes.reset(); }

// Two absent optional fields are equal, while an absent one and a present empty text are not.
bool LogMessage::equals(const LogMessage& other) const {
  return handle_.get().Fields() == other.handle_.get().Fields();
}

// An absent optional orders before any present value. If two messages differ only in error_mri,
// one absent and the other "", the absent one is less.
bool LogMessage::lessThan(const LogMessage& other) const {
  // Lexicographic over the fields: the first field that differs decides.
  return handle_.get().Fields() < other.handle_.get().Fields();
}

std::string LogMessage::toString() const {
  const LogMessageImpl& f = handle_.get();
  std::ostringstream stream = ClassicStream();
  stream << "LogMessage"
         << "; timestamp=" << f.timestamp << "; type=" << f.type
         << "; error_code=" << f.error_code;
  // The quotes mark absence: an absent field prints as error_mri='none', a field holding the text
  // none prints as error_mri=none, and a present empty text leaves nothing after the equals sign.
  if (f.error_mri) {
    stream << "; error_mri=" << *f.error_mri;
  } else {
    stream << "; error_mri='none'";
  }
  if (f.error_message) {
    stream << "; error_message=" << *f.error_message;
  } else {
    stream << "; error_message='none'";
  }
  if (f.job_attributes) {
    // The nested record writes its own full text here, with the same "; " separators, so its
    // fields follow on the same level: "; job_attributes=JobAttributes; media_width=210; ...".
    stream << "; job_attributes=" << *f.job_attributes;
  } else {
    stream << "; job_attributes='none'";
  }
  return std::move(stream).str();
}

bool operator==(const LogMessage& a, const LogMessage& b) { return a.equals(b); }
bool operator!=(const LogMessage& a, const LogMessage& b) { return !(a == b); }
bool operator<(const LogMessage& a, const LogMessage& b) { return a.lessThan(b); }
// Built like the operators of JobAttributes: only equals and lessThan look at the fields, and the
// rest swap or negate their answers.
bool operator<=(const LogMessage& a, const LogMessage& b) { return !b.lessThan(a); }
bool operator>(const LogMessage& a, const LogMessage& b) { return b.lessThan(a); }
bool operator>=(const LogMessage& a, const LogMessage& b) { return !a.lessThan(b); }

std::ostream& operator<<(std::ostream& stream, const LogMessage& value) {
  // One formatted insertion: a width applies to the whole text and is reset.
  return stream << value.toString();
}

}  // namespace vyr::iface::zorvane
