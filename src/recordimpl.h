// The implementation objects of the two records, JobAttributes and LogMessage, and RecordAccess,
// the binding's own way to them: the marshallers read a record's fields in place, where the get
// operations would copy every text (and a LogMessage's whole JobAttributes), and fill a decoded
// record's fields without a set operation's extra move.
//
// Internal to the binding. Threading: that of the records (none of their own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/iface/zorvane/logtype.h"

namespace vyr::iface::zorvane {

class JobAttributesImpl {
 public:
  JobAttributesImpl() = default;
  JobAttributesImpl(const JobAttributesImpl&) = default;
  JobAttributesImpl& operator=(const JobAttributesImpl&) = delete;
  virtual ~JobAttributesImpl() = default;

  // All fields in declaration order, for equality and ordering.
  auto Fields() const {
    return std::tie(media_width, media_height, media_weight, media_name, is_duplex, output_mri,
                    staple, fold, punch, media_type, media_color, media_punch_count,
                    media_cyclicity, is_tab_inclusive_media, is_insert_media,
                    media_feed_direction);
  }

  std::int32_t media_width = 0;
  std::int32_t media_height = 0;
  std::int32_t media_weight = 0;
  std::string media_name;
  bool is_duplex = false;
  std::string output_mri;
  std::string staple;
  std::string fold;
  std::string punch;
  std::string media_type;
  std::string media_color;
  std::int32_t media_punch_count = 0;
  std::int32_t media_cyclicity = 0;
  bool is_tab_inclusive_media = false;
  bool is_insert_media = false;
  std::string media_feed_direction;
};

class LogMessageImpl {
 public:
  LogMessageImpl() = default;
  LogMessageImpl(const LogMessageImpl&) = default;
  LogMessageImpl& operator=(const LogMessageImpl&) = delete;
  virtual ~LogMessageImpl() = default;

  // All fields in declaration order. An absent optional part orders before a present one, and
  // two present ones by their values (std::optional's comparisons).
  auto Fields() const {
    return std::tie(timestamp, type, error_code, error_mri, error_message, job_attributes);
  }

  vyr::iface::datetime::DateTime timestamp;
  LogType type = LOGTYPE_WAR;
  std::string error_code;
  std::optional<std::string> error_mri;
  std::optional<std::string> error_message;
  // A present value owns its own JobAttributesImpl; copying this object copies it.
  std::optional<JobAttributes> job_attributes;
};

// The fields of a record that is not empty (not the source of a move).
class RecordAccess {
 public:
  static const JobAttributesImpl& Fields(const JobAttributes& record) {
    return record.handle_.get();
  }
  static JobAttributesImpl& Fields(JobAttributes& record) { return record.handle_.get(); }
  static const LogMessageImpl& Fields(const LogMessage& record) { return record.handle_.get(); }
  static LogMessageImpl& Fields(LogMessage& record) { return record.handle_.get(); }
};

}  // namespace vyr::iface::zorvane
