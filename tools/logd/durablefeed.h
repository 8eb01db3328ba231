// DurableFeed: what a durable client of zorvane-logd receives: first every journal entry from
// its position on (the backlog), then the live entries, in order by sequence number, with
// nothing missing and nothing twice; a stretch that the journal's bound dropped before the
// client got it is told by one LOGD-GAP notice in its place.
//
// The feed keeps the number of the next entry the client is to get (`next`). It is in one of
// two states. CatchUp: it reads the journal from `next` on and offers what it reads to the
// client's channel, as far as the channel has room (half its queue), resumed by each of the
// client's acknowledgements and by each new entry; once it has read all there is, it goes Live.
// Live: each accepted entry is offered as it comes if its number is `next`; one below is a
// duplicate (read from the journal already) and passed over; one above, or a channel that is
// full, sends the feed back to CatchUp, since the journal has what the channel could not take.
// So a slow durable client never loses entries to its queue's bound, only to the journal's.
// While catching up the feed tells its channel that it owes it entries (SetOwed): when the
// service stops, a finishing channel still takes the feed's offers, so that a durable client
// gets the journal's backlog within the same drain time as the others get their queues; what
// it could not take by then stays in the journal, after its saved position.
//
// The service's notices to a durable client are LOGTYPE_EVENT entries with the MRI
// kNoticeMri, which are not journal entries and have no number:
//   LOGD-RESUME  first, at registration: "journal=<32 hex> next=<seq>": the next entry the
//                client gets has the number <seq>, each one after it the number after.
//   LOGD-GAP     "journal=<id> first=<a> last=<b> missing=<n>": the entries a to b are gone
//                (dropped by the journal's bound, or never kept: the journal could not be
//                written); the next entry has the number b + 1.
//   LOGD-HEARTBEAT  the service's heartbeat (signalServer), as every client gets it, but with
//                the notice's MRI; once LOGD-RESUME was offered.
// An entry the journal could not keep still has a number (Journal::Skip): a feed that is Live
// at that number offers it as any entry, one that is not tells it by LOGD-GAP when it comes to
// it, like a number the bound dropped.
//
// Threading: OnLive on the source's thread, Start and OnHeartbeat on the runtime's, Pump on
// any (the channel's acknowledgement, a completion's thread); one thread pumps at a time (a
// flag under mutex_; while Live, the source's thread holds it as it offers, and a pump does
// nothing), and no lock of the feed is held while it offers to the channel, since an
// offer may complete at once and call back. A heartbeat may come between two entries of the
// backlog: it has no number, so the order of the numbered ones holds. Lifetime: held by shared reference by the service's table of feeds and by the
// channel's acknowledgement hook; the channel is held weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "clientchannel.h"
#include "journal.h"
#include "servicenotices.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::tools {

class DurableFeed {
 public:
  // The client is to get the entries from `next` on; `capacity` is its channel's queue bound.
  DurableFeed(Journal& journal, std::uint64_t next, std::size_t capacity);

  // The channel to feed; then Start offers LOGD-RESUME and the backlog.
  void Attach(std::weak_ptr<ClientChannel> channel);
  void Start();

  // An accepted entry with its number, after the journal has it.
  void OnLive(const std::shared_ptr<const vyr::iface::zorvane::LogMessage>& message,
              std::uint64_t seq);

  // Offers what the journal has for the client, as far as its channel has room.
  void Pump();

  // Offers the service's heartbeat as a notice, once Start offered LOGD-RESUME.
  void OnHeartbeat(const vyr::iface::zorvane::LogMessage& heartbeat);

  bool IsGone() const;

 private:
  enum class State { kCatchUp, kLive, kGone };

  static vyr::iface::zorvane::LogMessage Notice(const char* code, const std::string& text);
  // Back to CatchUp from `next_`; the channel is owed entries again. Under mutex_.
  void CatchUpLocked(ClientChannel& channel);

  Journal& journal_;
  const std::size_t room_;  // entries the feed keeps queued at most while catching up
  mutable std::mutex mutex_;
  std::weak_ptr<ClientChannel> channel_;  // set once by Attach, before Start
  State state_ = State::kCatchUp;  // guarded by mutex_
  std::uint64_t next_;             // guarded by mutex_
  Journal::Cursor cursor_;         // guarded by mutex_; where CatchUp reads
  bool started_ = false;           // guarded by mutex_; LOGD-RESUME was offered
  bool pumping_ = false;           // guarded by mutex_
  bool again_ = false;             // guarded by mutex_
};

}  // namespace vyr::tools
