/*
 * Turns the service's deliveries into numbered JSON records in the spool, and keeps the receiving
 * client registered. A delivery is either a notice, which may set the journal id and the next
 * number, or an entry, which takes that number; one mutex covers the stop check, the numbering and
 * the append. The link runs a loop of connecting, registering and watching, with a back-off
 * between attempts.
 */
#include "serviceclient.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "backoff.h"
#include "log.h"
#include "logjson.h"
#include "servicenotices.h"
#include "vyr/iface/zorvane/izorvane.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"

namespace vyr::tools::forward {

namespace zv = vyr::iface::zorvane;

// The range check comes before the table lookup, so a type without a name, or a negative one,
// gives its number as text.
std::string TypeName(zv::LogType type) {
  const int value = static_cast<int>(type);
  if (value >= 0 && value < kLogTypeNameCount) return LogTypeNames()[value];
  return std::to_string(value);
}

namespace {

// The number after "key=" in a notice's text; nothing when absent or not a number.
std::optional<std::uint64_t> NoticeNumber(const std::string& text, const std::string& key) {
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + key.size() + 1;
  std::uint64_t value = 0;
  bool any = false;
  // Stops at the first character that is not a digit: for the key next, "next=42 x" gives 42 and
  // "next=x" gives nothing.
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[end++] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

// The 8 is the length of "journal=" and the 32 that of the id, so the text must reach at least 40
// characters past the match. An id with any character outside 0-9 and a-f, capitals included,
// counts as absent.
std::string NoticeJournal(const std::string& text) {
  const auto at = text.find("journal=");
  if (at == std::string::npos || text.size() < at + 8 + 32) return "";
  const std::string id = text.substr(at + 8, 32);
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return id;
}

}  // namespace

SpoolingClient::SpoolingClient(std::shared_ptr<Spool> spool, Counters& counters,
                               std::string controllerId, std::function<void()> wake)
    : spool_(std::move(spool)),
      counters_(counters),
      controllerId_(std::move(controllerId)),
      wake_(std::move(wake)) {}

std::string SpoolingClient::JournalId() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void SpoolingClient::deliverLogMessage(const zv::LogMessage& message) {
  // Most entries lack one optional field or another; get would report each of them.
  const bool notice = message.getType() == zv::LOGTYPE_EVENT &&
                      message.getOrDefaultErrorMri("") == kNoticeMri;
  const std::string text = message.getOrDefaultErrorMessage("");
  {
    // Held until the entry is appended, so that with several deliveries at once the numbers rise
    // in the order of the spool.
    std::lock_guard lock(mutex_);
    if (stopped_) {
      // Not returning normally: the service must not take it as received (a durable position
      // would move past it).
      ++afterStop_;
      throw std::runtime_error("the forwarder is stopping; the entry was not kept");
    }
    if (notice) {
      const std::string journal = NoticeJournal(text);
      if (message.getErrorCode() == kResumeCode) {
        const auto next = NoticeNumber(text, "next");
        // An unreadable notice leaves journal_ and next_ as they were, and numbering goes on from
        // there.
        if (journal.empty() || !next) {
          Warn("a LOGD-RESUME notice that cannot be read: " + text);
          return;
        }
        // Only the log line depends on this; a resume at the very position already expected is
        // silent.
        if (journal != journal_ || *next != next_) {
          Info("the service resumes this forwarder at seq " + std::to_string(*next) +
               " of journal " + journal);
        }
        journal_ = journal;
        next_ = *next;
        return;
      }
      if (message.getErrorCode() == kGapCode) {
        const auto first = NoticeNumber(text, "first");
        const auto last = NoticeNumber(text, "last");
        // Refusing last below first also keeps the unsigned count of missing entries from wrapping
        // round.
        if (journal.empty() || !first || !last || *last < *first) {
          Warn("a LOGD-GAP notice that cannot be read: " + text);
          return;
        }
        Warn("the service's journal dropped seq " + std::to_string(*first) + " to " +
             std::to_string(*last) + " before they reached this forwarder");
        Json gap;
        gap["schema"] = 1;
        gap["controller"] = controllerId_;
        gap["journal"] = journal;
        gap["first"] = *first;
        gap["last"] = *last;
        // Both ends are included: first 5 and last 9 make 5 missing, and the next entry is then
        // number 10.
        gap["missing"] = *last - *first + 1;
        spool_->Append(kGapType, gap.dump());
        journal_ = journal;
        next_ = *last + 1;
        return;
      }
      // The heartbeat that a signalServer of any client brings: the service's liveness, which
      // the status topic tells already; no entry of the journal, so nothing to publish.
      if (message.getErrorCode() == kHeartbeatCode) return;
      // Another notice of the service: not an entry of its journal; passed on as an entry.
    }
    // Reached only by what is passed on as an entry; resume, gap and heartbeat notices and refused
    // deliveries have left before and are not counted.
    ++counters_.received;
    Json envelope;
    envelope["schema"] = 1;
    envelope["controller"] = controllerId_;
    // A notice must not use up a number of the journal, or every later entry would be numbered one
    // too high.
    if (!journal_.empty() && !notice) {
      envelope["journal"] = journal_;
      envelope["seq"] = next_++;
    } else {
      // The number is read before the append that uses it; mutex_ keeps another delivery from
      // appending in between.
      envelope["journal"] = spool_->Id();
      envelope["seq"] = spool_->NextSeq();
    }
    envelope["entry"] = ToJson(message);
    spool_->Append(TypeName(message.getType()), envelope.dump());
  }
  // Called after mutex_ is released, so the callback holds up no other delivery and may itself
  // call JournalId.
  wake_();
}

void SpoolingClient::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

ServiceLink::ServiceLink(std::string name, std::shared_ptr<SpoolingClient> client,
                         Counters& counters, std::chrono::milliseconds reconnectMin,
                         std::chrono::milliseconds reconnectMax)
    : name_(std::move(name)),
      client_(std::move(client)),
      counters_(counters),
      reconnectMin_(reconnectMin),
      reconnectMax_(reconnectMax) {}

// saidAbsent limits the warnings to the first failed attempt of an outage; a registration clears
// it, so the next outage is told again.
void ServiceLink::Run(const StopSignal& stop) {
  auto backoff = reconnectMin_;
  bool registeredOnce = false;
  bool saidAbsent = false;
  while (!stop.IsRaised()) {
    std::shared_ptr<zv::IZorvane> service;
    ReportSink::Quiet(saidAbsent);
    try {
      service = zv::IZorvane::Connect();
    } catch (const std::exception& e) {
      if (!saidAbsent) Warn(std::string("connecting to the Zorvane service failed: ") + e.what());
    }
    ReportSink::Quiet(false);
    std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler;
    // A failed Connect leaves service null, and the cast then gives null too, so both that and a
    // service without a handler are treated below as absent.
    if (const auto proxy = std::dynamic_pointer_cast<zv::ZorvaneProxy>(service)) {
      handler = proxy->GetConnectionHandler();
    }
    if (!service || !handler) {
      if (!saidAbsent) {
        const char* dir = std::getenv("VYR_IPC_DIR");
        Warn(std::string("no Zorvane service is running (socket directory ") +
             (dir && *dir ? dir : "the runtime's default") + "); trying again with back-off");
        saidAbsent = true;
      }
      if (stop.WaitFor(Jittered(backoff))) return;
      // The doubling works on the value without jitter: from 500 ms with a maximum of 3000 ms the
      // steps are 500, 1000, 2000, 3000, 3000.
      backoff = std::min(backoff * 2, reconnectMax_);
      continue;
    }
    // Raised by the death notice, so that the wait below ends at once.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    // Set before registering, so that a loss during the registration is seen too. The callback
    // shares ownership of the flag, which stays valid if it runs after this pass has ended.
    handler->OnDisconnected([gone] { gone->store(true); });
    service->registerMonitorClient(client_, name_);
    if (registeredOnce) ++counters_.serviceReconnects;
    registeredOnce = true;
    saidAbsent = false;
    backoff = reconnectMin_;
    Info("registered with the Zorvane service as '" + name_ + "'");
    // The flag is looked at between waits, so a loss may be noticed up to about 200 ms late.
    while (!stop.IsRaised() && !gone->load() && handler->IsConnected()) {
      stop.WaitFor(std::chrono::milliseconds(200));
    }
    if (stop.IsRaised()) return;
    Warn("the Zorvane service went away; what was received is kept; registering again when it "
         "is back");
    service.reset();
    handler.reset();
    // backoff was reset on registering, so the first wait after a loss is based on reconnectMin_.
    if (stop.WaitFor(Jittered(backoff))) return;
  }
}

}  // namespace vyr::tools::forward
