// LogMessage: one entry of the controller's log: when it happened, its type, an error code and
// three optional parts (error MRI, error message, the job attributes of the job concerned).
//
// A value record with the semantics of JobAttributes: deep copies, an empty state after being
// moved from. An optional part is absent or present; a present text may be empty. Reading an
// absent part with its get operation is reported ("Optional not assigned") and gives an empty
// value; has and getOrDefault never report.
//
// Threading: no locks; distinct records may be used on distinct threads at once.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/export.h"
#include "vyr/iface/zorvane/implhandle.h"
#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logtype.h"

namespace vyr::iface::zorvane {

class LogMessageImpl;
class RecordAccess;

class VYR_ZORVANE_API LogMessage {
 public:
  LogMessage();
  LogMessage(vyr::iface::datetime::DateTime timestamp, LogType type, std::string error_code,
             std::optional<std::string> error_mri, std::optional<std::string> error_message,
             std::optional<JobAttributes> job_attributes);
  LogMessage(const LogMessage& other);
  LogMessage(LogMessage&& other) noexcept;
  LogMessage& operator=(const LogMessage& other);
  LogMessage& operator=(LogMessage&& other) noexcept;
  ~LogMessage();

  vyr::iface::datetime::DateTime getTimestamp() const;
  void setTimestamp(vyr::iface::datetime::DateTime value);
  LogType getType() const;
  void setType(LogType value);
  std::string getErrorCode() const;
  void setErrorCode(std::string value);

  bool hasErrorMri() const;
  std::string getErrorMri() const;
  std::string getOrDefaultErrorMri(const std::string& defaultValue) const;
  void setErrorMri(std::string value);
  void clearErrorMri();

  bool hasErrorMessage() const;
  std::string getErrorMessage() const;
  std::string getOrDefaultErrorMessage(const std::string& defaultValue) const;
  void setErrorMessage(std::string value);
  void clearErrorMessage();

  bool hasJobAttributes() const;
  JobAttributes getJobAttributes() const;
  JobAttributes getOrDefaultJobAttributes(const JobAttributes& defaultValue) const;
  void setJobAttributes(JobAttributes value);
  void clearJobAttributes();

  bool equals(const LogMessage& other) const;
  // Field by field; an absent optional part orders before a present one.
  bool lessThan(const LogMessage& other) const;
  // "LogMessage; timestamp=...; type=...; error_code=...; error_mri=...; ...", absent parts
  // as "='none'".
  std::string toString() const;

 private:
  friend class RecordAccess;  // the binding's marshallers
  ImplHandle<LogMessageImpl> handle_;
};

VYR_ZORVANE_API bool operator==(const LogMessage& a, const LogMessage& b);
VYR_ZORVANE_API bool operator!=(const LogMessage& a, const LogMessage& b);
VYR_ZORVANE_API bool operator<(const LogMessage& a, const LogMessage& b);
VYR_ZORVANE_API bool operator<=(const LogMessage& a, const LogMessage& b);
VYR_ZORVANE_API bool operator>(const LogMessage& a, const LogMessage& b);
VYR_ZORVANE_API bool operator>=(const LogMessage& a, const LogMessage& b);
// Writes toString() as one formatted insertion.
VYR_ZORVANE_API std::ostream& operator<<(std::ostream& stream, const LogMessage& value);

}  // namespace vyr::iface::zorvane
