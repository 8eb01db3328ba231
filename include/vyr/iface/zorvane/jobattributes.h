// JobAttributes: the attributes of the print job that a log entry refers to (media, duplex,
// output MRI, finishing).
//
// A value record: copying copies every field, and changing a copy leaves its source as it was.
// The fields live in a JobAttributesImpl reached through an ImplHandle. A record that was the
// source of a move is empty: only destruction, assignment to it and copying or moving it are
// defined then. The library gives the fields no meaning; every value is accepted.
//
// Threading: no locks; distinct records may be used on distinct threads at once.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "vyr/iface/zorvane/export.h"
#include "vyr/iface/zorvane/implhandle.h"

namespace vyr::iface::zorvane {

class JobAttributesImpl;
class RecordAccess;

class VYR_ZORVANE_API JobAttributes {
 public:
  JobAttributes();
  JobAttributes(std::int32_t media_width, std::int32_t media_height, std::int32_t media_weight,
                std::string media_name, bool is_duplex, std::string output_mri,
                std::string staple, std::string fold, std::string punch, std::string media_type,
                std::string media_color, std::int32_t media_punch_count,
                std::int32_t media_cyclicity, bool is_tab_inclusive_media, bool is_insert_media,
                std::string media_feed_direction);
  JobAttributes(const JobAttributes& other);
  JobAttributes(JobAttributes&& other) noexcept;
  JobAttributes& operator=(const JobAttributes& other);
  JobAttributes& operator=(JobAttributes&& other) noexcept;
  ~JobAttributes();

  std::int32_t getMediaWidth() const;
  void setMediaWidth(std::int32_t value);
  std::int32_t getMediaHeight() const;
  void setMediaHeight(std::int32_t value);
  std::int32_t getMediaWeight() const;
  void setMediaWeight(std::int32_t value);
  std::string getMediaName() const;
  void setMediaName(std::string value);
  bool getIsDuplex() const;
  void setIsDuplex(bool value);
  std::string getOutputMri() const;
  void setOutputMri(std::string value);
  std::string getStaple() const;
  void setStaple(std::string value);
  std::string getFold() const;
  void setFold(std::string value);
  std::string getPunch() const;
  void setPunch(std::string value);
  std::string getMediaType() const;
  void setMediaType(std::string value);
  std::string getMediaColor() const;
  void setMediaColor(std::string value);
  std::int32_t getMediaPunchCount() const;
  void setMediaPunchCount(std::int32_t value);
  std::int32_t getMediaCyclicity() const;
  void setMediaCyclicity(std::int32_t value);
  bool getIsTabInclusiveMedia() const;
  void setIsTabInclusiveMedia(bool value);
  bool getIsInsertMedia() const;
  void setIsInsertMedia(bool value);
  std::string getMediaFeedDirection() const;
  void setMediaFeedDirection(std::string value);

  // All 16 fields equal; texts by length and bytes.
  bool equals(const JobAttributes& other) const;
  // Field by field in declaration order, the first difference decides: ints signed, false
  // before true, texts by unsigned bytes with a prefix first.
  bool lessThan(const JobAttributes& other) const;
  // "JobAttributes; media_width=...; ...; media_feed_direction=...", texts unescaped.
  std::string toString() const;

 private:
  friend class RecordAccess;  // the binding's marshallers
  ImplHandle<JobAttributesImpl> handle_;
};

VYR_ZORVANE_API bool operator==(const JobAttributes& a, const JobAttributes& b);
VYR_ZORVANE_API bool operator!=(const JobAttributes& a, const JobAttributes& b);
VYR_ZORVANE_API bool operator<(const JobAttributes& a, const JobAttributes& b);
VYR_ZORVANE_API bool operator<=(const JobAttributes& a, const JobAttributes& b);
VYR_ZORVANE_API bool operator>(const JobAttributes& a, const JobAttributes& b);
VYR_ZORVANE_API bool operator>=(const JobAttributes& a, const JobAttributes& b);
// Writes toString() as one formatted insertion.
VYR_ZORVANE_API std::ostream& operator<<(std::ostream& stream, const JobAttributes& value);

}  // namespace vyr::iface::zorvane
