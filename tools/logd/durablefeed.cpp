#include "durablefeed.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "vyr/iface/datetime/datetime.h"

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

namespace {
constexpr std::size_t kReadBatch = 256;  // journal entries read at a time while catching up
}

DurableFeed::DurableFeed(Journal& journal, std::uint64_t next, std::size_t capacity)
    : journal_(journal), room_(std::max<std::size_t>(1, capacity / 2)), next_(next) {
  cursor_ = journal_.CursorAt(next_);
}

zv::LogMessage DurableFeed::Notice(const char* code, const std::string& text) {
  zv::LogMessage notice;
  notice.setTimestamp(vyr::iface::datetime::DateTime::Now());
  notice.setType(zv::LOGTYPE_EVENT);
  notice.setErrorCode(code);
  notice.setErrorMri(kNoticeMri);
  notice.setErrorMessage(text);
  return notice;
}

void DurableFeed::Attach(std::weak_ptr<ClientChannel> channel) {
  std::lock_guard lock(mutex_);
  channel_ = std::move(channel);
  if (const auto open = channel_.lock()) open->SetOwed(state_ == State::kCatchUp);
}

void DurableFeed::CatchUpLocked(ClientChannel& channel) {
  state_ = State::kCatchUp;
  cursor_ = journal_.CursorAt(next_);
  channel.SetOwed(true);
}

void DurableFeed::Start() {
  std::uint64_t next = 0;
  {
    std::lock_guard lock(mutex_);
    next = next_;
  }
  const auto channel = channel_.lock();
  if (!channel) return;
  channel->Offer(Notice(kResumeCode, "journal=" + journal_.Id() + " next=" + std::to_string(next)), 0);
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  Pump();
}

void DurableFeed::OnHeartbeat(const zv::LogMessage& heartbeat) {
  {
    std::lock_guard lock(mutex_);
    if (!started_ || state_ == State::kGone) return;  // LOGD-RESUME comes first
  }
  const auto channel = channel_.lock();
  if (!channel) return;
  // A notice like the others: no journal entry, no number, so the client counts it not.
  zv::LogMessage notice = heartbeat;
  notice.setErrorMri(kNoticeMri);
  channel->Offer(notice, 0);
}

bool DurableFeed::IsGone() const {
  std::lock_guard lock(mutex_);
  return state_ == State::kGone;
}

void DurableFeed::OnLive(const std::shared_ptr<const zv::LogMessage>& message, std::uint64_t seq) {
  const auto channel = channel_.lock();
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kLive || seq < next_) return;  // CatchUp reads it; or a duplicate
    if (!channel || channel->IsClosed()) {
      state_ = State::kGone;
      return;
    }
    if (seq == next_ && !pumping_) {
      pumping_ = true;  // the source's thread is the only one offering while Live
    } else {
      // A number was passed over: the journal has it.
      CatchUpLocked(*channel);
      seq = 0;
    }
  }
  if (seq != 0) {
    // Offered without the lock: an offer may complete at once and acknowledge (Pump then sees
    // pumping_ and leaves).
    const bool taken = channel->Offer(message, seq);
    std::lock_guard lock(mutex_);
    pumping_ = false;
    again_ = false;
    if (taken) {
      next_ = seq + 1;
      return;
    }
    if (channel->IsClosed()) {
      state_ = State::kGone;
      return;
    }
    // The channel is full: the journal has what it could not take.
    CatchUpLocked(*channel);
  }
  Pump();
}

void DurableFeed::Pump() {
  {
    std::lock_guard lock(mutex_);
    // Live, the source's thread offers (and marks pumping_ while it does): a pump then, from
    // an acknowledgement, has nothing to read, and marking pumping_ would send the entry
    // offered in that moment back to the journal, which has none that it could not keep.
    if (state_ != State::kCatchUp) return;
    if (pumping_) {
      again_ = true;
      return;
    }
    pumping_ = true;
  }
  // The journal's end when the cursor was set again after a read that found nothing; 0 when
  // it was not.
  std::uint64_t rereadEnd = 0;
  for (;;) {
    // What to offer, each with the number the client is to get next once it is taken.
    std::vector<std::pair<zv::LogMessage, std::uint64_t>> offers;
    std::vector<std::uint64_t> seqs;
    const std::shared_ptr<ClientChannel> channel = channel_.lock();
    {
      std::lock_guard lock(mutex_);
      again_ = false;
      if (!channel || channel->IsClosed()) state_ = State::kGone;
      if (state_ != State::kCatchUp) {
        pumping_ = false;
        return;
      }
      const std::size_t queued = channel->GetCounts().pending;
      const std::size_t room = queued >= room_ ? 0 : room_ - queued;
      if (room == 0) {
        // An acknowledgement calls again once the client took some.
        pumping_ = false;
        return;
      }
      const auto gap = [&](std::uint64_t from, std::uint64_t to) {
        offers.emplace_back(Notice(kGapCode, "journal=" + journal_.Id() + " first=" +
                                                 std::to_string(from) + " last=" +
                                                 std::to_string(to) + " missing=" +
                                                 std::to_string(to - from + 1)),
                            to + 1);
        seqs.push_back(0);
      };
      const std::uint64_t first = journal_.FirstSeq();
      if (next_ < first) cursor_ = journal_.CursorAt(first);
      std::uint64_t expected = next_;
      for (auto& entry : journal_.Read(cursor_, std::min(room, kReadBatch))) {
        if (entry.seq < expected) continue;
        if (entry.seq > expected) gap(expected, entry.seq - 1);
        offers.emplace_back(std::move(entry.message), entry.seq + 1);
        seqs.push_back(entry.seq);
        expected = entry.seq + 1;
      }
      if (offers.empty()) {
        const std::uint64_t end = journal_.NextSeq();
        if (end <= next_) {
          // All read and taken by the channel. An entry appended from now on comes to OnLive,
          // which sees Live.
          state_ = State::kLive;
          channel->SetOwed(false);
          pumping_ = false;
          return;
        }
        const std::uint64_t kept = journal_.KeptFrom(next_);
        if (kept > next_) {
          // The numbers next_ to kept - 1 are in no journal entry, and never will be: dropped
          // by the bound, or given to entries that the journal could not keep (a full disk).
          gap(next_, kept - 1);
          cursor_ = journal_.CursorAt(kept);
        } else if (rereadEnd == 0) {
          // Appended meanwhile: read again from next_, once.
          cursor_ = journal_.CursorAt(next_);
          rereadEnd = end;
          continue;
        } else {
          // Kept, but read again it still gives nothing: damaged since the journal was opened.
          // What was there when it was read again is told as a gap; the cursor is past it.
          gap(next_, rereadEnd - 1);
        }
      }
      rereadEnd = 0;
    }
    bool full = false;
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < offers.size(); ++i) {
      if (!channel->Offer(offers[i].first, seqs[i])) {
        full = true;
        break;
      }
      next = offers[i].second;
    }
    std::lock_guard lock(mutex_);
    if (next != 0) next_ = next;
    if (full) {
      if (channel->IsClosed()) {
        state_ = State::kGone;
        pumping_ = false;
        return;
      }
      cursor_ = journal_.CursorAt(next_);
      // Refused while open: the queue is full. An acknowledgement calls again once the client
      // took some, unless a call came meanwhile; reading again at once would only spin.
      if (!again_) {
        pumping_ = false;
        return;
      }
    }
  }
}

}  // namespace vyr::tools
