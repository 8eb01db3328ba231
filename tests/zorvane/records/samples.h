// Records with every field set, shared by the record tests, and their exact text forms.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::testing {

// The texts all differ and so do the neighbouring numbers and the last two flags, so that
// exchanged fields change the text form. The negative weight covers the sign.
inline vyr::iface::zorvane::JobAttributes FullJobAttributes() {
  return vyr::iface::zorvane::JobAttributes(210, 297, -80, "A4", true, "mri://out/1", "top-left",
                                            "z", "2-hole", "plain", "white", 2, 1000, true,
                                            false, "long-edge");
}

// Written out in full and not taken from toString, so it can serve as the expected value. It must
// change together with FullJobAttributes.
inline const std::string kFullJobAttributesText =
    "JobAttributes; media_width=210; media_height=297; media_weight=-80; media_name=A4; "
    "is_duplex=1; output_mri=mri://out/1; staple=top-left; fold=z; punch=2-hole; "
    "media_type=plain; media_color=white; media_punch_count=2; media_cyclicity=1000; "
    "is_tab_inclusive_media=1; is_insert_media=0; media_feed_direction=long-edge";

inline const std::string kDefaultJobAttributesText =
    "JobAttributes; media_width=0; media_height=0; media_weight=0; media_name=; is_duplex=0; "
    "output_mri=; staple=; fold=; punch=; media_type=; media_color=; media_punch_count=0; "
    "media_cyclicity=0; is_tab_inclusive_media=0; is_insert_media=0; media_feed_direction=";

inline vyr::iface::zorvane::LogMessage FullLogMessage() {
  return vyr::iface::zorvane::LogMessage(
      vyr::iface::datetime::DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456),
      vyr::iface::zorvane::LOGTYPE_MORPE, "E-1001", "mri://err/7", "paper jam",
      FullJobAttributes());
}

// Joined at run time from kFullJobAttributesText, so it has to stay below that definition to be
// initialized after it.
inline const std::string kFullLogMessageText =
    "LogMessage; timestamp=2026-12-23T10:32:45.123456Z; type=LOGTYPE_MORPE; error_code=E-1001; "
    "error_mri=mri://err/7; error_message=paper jam; job_attributes=" +
    kFullJobAttributesText;

// The error code is present and empty, so nothing follows its "="; the three absent parts print
// 'none' with the quotes.
inline const std::string kDefaultLogMessageText =
    "LogMessage; timestamp=1970-01-01T00:00:00.000000Z; type=LOGTYPE_WAR; error_code=; "
    "error_mri='none'; error_message='none'; job_attributes='none'";

// `a` orders strictly before `b` through lessThan, equals and all six operators.
template <class Record>
void ExpectStrictlyBefore(const Record& a, const Record& b) {
  // Both directions are checked, since a lessThan that returned true for every pair would pass the
  // first line alone. EXPECT lets the remaining operators be checked after a failure.
  EXPECT_TRUE(a.lessThan(b));
  EXPECT_FALSE(b.lessThan(a));
  EXPECT_FALSE(a.equals(b));
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(b > a);
  EXPECT_TRUE(b >= a);
  EXPECT_FALSE(a > b);
  EXPECT_FALSE(a >= b);
  EXPECT_TRUE(a != b);
  EXPECT_FALSE(a == b);
}

}  // namespace vyr::testing
