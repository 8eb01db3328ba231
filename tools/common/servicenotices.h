// The words of zorvane-logd's own entries to its clients, which zorvane-monitor and
// zorvane-forward recognise: LOGTYPE_EVENT entries with these error codes (and, for a durable
// client's notices, the notice MRI). What each carries is described where logd makes them
// (logservice.h for the heartbeat, durablefeed.h for the notices).
#pragma once

namespace vyr::tools {

// The MRI of the notices to a durable client: not journal entries, no number.
inline constexpr const char* kNoticeMri = "mri://zorvane-logd/notice";
// The service's heartbeat (signalServer).
inline constexpr const char* kHeartbeatCode = "LOGD-HEARTBEAT";
// A durable client's first notice: where its numbers resume.
inline constexpr const char* kResumeCode = "LOGD-RESUME";
// Entries a durable client will not get.
inline constexpr const char* kGapCode = "LOGD-GAP";

}  // namespace vyr::tools
