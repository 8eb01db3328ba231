/*
 * Carries entries from the spool to one broker at a time over MQTT 5 and tells the spool which of
 * them are done with. The thread made by Start runs Run, which picks the broker and the back-off;
 * RunConnection holds one connection and reads the spool, publishes and drives libmosquitto's
 * network calls from a single loop. The Connection callbacks run inside those calls on the same
 * thread, so the in-flight map needs no lock. Other threads reach the loop through atomics and a
 * wake pipe. Once that loop has begun, leaving it rewinds the spool, so unacknowledged entries are
 * read again.
 */
#include "publisher.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "backoff.h"
#include "log.h"
#include "logjson.h"
#include "vyr/iface/zorvane/version.h"

namespace vyr::tools::forward {
namespace {

constexpr std::size_t kReadBatch = 256;
// Longest sleep in the connection loop, so that the connect timeout and the keep-alive are looked
// after when neither socket nor pipe stirs.
constexpr int kPollMs = 100;
// While entries keep coming, the thread looks at the spool and the socket every kBatchMs
// instead of being woken for each entry and each PUBACK: one wake-up carries a batch. It goes
// back to waiting for a wake-up once nothing came for kBusyLinger.
constexpr int kBatchMs = 1;
constexpr auto kBusyLinger = std::chrono::milliseconds(20);
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// `error` is errno as the failed call left it.
std::string ErrorText(int rc, int error = errno) {
  if (rc == MOSQ_ERR_ERRNO) return error ? std::strerror(error) : "a network error";
  return mosquitto_strerror(rc);
}

// Refusals that no resend can change.
bool RefusedForGood(int reason) {
  // An entry refused for one of these would meet the same answer after each resend, so OnPublish
  // removes it. Other failures, such as an exceeded quota, may pass and lead to a resend.
  return reason == MQTT_RC_NOT_AUTHORIZED || reason == MQTT_RC_TOPIC_NAME_INVALID ||
         reason == MQTT_RC_PACKET_TOO_LARGE || reason == MQTT_RC_PAYLOAD_FORMAT_INVALID;
}

}  // namespace

std::string TopicOf(const Options& options, const std::string& type) {
  return options.topicPrefix + "/" + options.controllerId + "/" + type;
}

// The offline form carries just state and controller, because it also serves as the Will, which is
// handed over before connecting. In the online form an empty journal is written as null, so the
// key is there either way.
std::string StatusPayload(const Options& options, bool online, const std::string& journal) {
  vyr::tools::Json status;
  status["state"] = online ? "online" : "offline";
  status["controller"] = options.controllerId;
  if (online) {
    status["versions"] = {{"forward", VYR_TOOLS_VERSION},
                          {"library", VYR_ZORVANE_VERSION_STRING},
                          {"protocol", VYR_ZORVANE_PROTOCOL}};
    if (journal.empty()) {
      status["journal"] = nullptr;
    } else {
      status["journal"] = journal;
    }
  }
  return status.dump();
}

namespace {

// The envelope's journal id and number, read from its text (the publisher's own writing: keys
// in the order schema, controller, journal, seq), for the MQTT 5 user properties.
void EnvelopeIds(const std::string& payload, std::string& journal, std::string& seq) {
  // 11 is the length of the text searched for and 32 that of a journal id. When nothing fits,
  // `journal` stays as it came in, and the caller sends no property for an empty one.
  const auto j = payload.find("\"journal\":\"");
  if (j != std::string::npos && payload.size() >= j + 11 + 32) journal = payload.substr(j + 11, 32);
  const auto s = payload.find(",\"seq\":");
  // The first match is the envelope's own number, as it is written before the entry. For
  // ,"seq":42, the digits start 7 characters on and the copy stops at the comma, giving 42.
  if (s != std::string::npos) {
    std::size_t end = s + 7;
    while (end < payload.size() && payload[end] >= '0' && payload[end] <= '9') ++end;
    seq = payload.substr(s + 7, end - s - 7);
  }
}

}  // namespace

// One connection to one broker: the libmosquitto client and what is in flight on it.
struct Publisher::Connection {
  enum class State { Connecting, Connected, Ended };

  Publisher& publisher;
  const BrokerAddress& broker;
  // Owned here and freed by the destructor. The client keeps this object's address as its callback
  // argument, so the object must not move while the client exists.
  mosquitto* mosq = nullptr;
  State state = State::Connecting;
  std::string endReason;
  bool wasConnected = false;
  std::size_t receiveMaximum = 65535;  // the broker's, from its CONNACK
  std::unordered_map<int, std::uint64_t> inflight;  // message id -> seq

  Connection(Publisher& p, const BrokerAddress& b) : publisher(p), broker(b) {}
  ~Connection() {
    if (mosq) mosquitto_destroy(mosq);
  }

  // Marks the end and leaves it to RunConnection's loop to notice. The first reason is kept: a
  // callback may already have named the cause when the loop sees the error code that follows from
  // it.
  void End(std::string reason) {
    if (state == State::Ended) return;
    state = State::Ended;
    endReason = std::move(reason);
  }

  static void OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property* props) {
    auto& c = *static_cast<Connection*>(self);
    if (rc == 0) {
      c.state = State::Connected;
      c.wasConnected = true;
      std::uint16_t receiveMaximum = 65535;
      mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false);
      c.receiveMaximum = receiveMaximum;
      Info("connected to broker " + c.broker.text + " (it takes " +
           std::to_string(receiveMaximum) + " entries in flight)");
    } else {
      c.End(std::string("refused the connection: ") + mosquitto_reason_string(rc));
    }
  }

  static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto& c = *static_cast<Connection*>(self);
    c.End(rc == 0 ? "disconnected" : std::string("connection lost: ") + ErrorText(rc));
  }

  // libmosquitto's own errors say why TLS failed ("certificate verify failed"...).
  static void OnLog(mosquitto*, void* self, int level, const char* text) {
    if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))) return;
    Warn("broker " + static_cast<Connection*>(self)->broker.text + ": " + text);
  }

  static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
    auto& c = *static_cast<Connection*>(self);
    const auto it = c.inflight.find(mid);
    // Status messages are published without being entered in the map, so their acknowledgements
    // end here.
    if (it == c.inflight.end()) return;
    const std::uint64_t seq = it->second;
    c.inflight.erase(it);
    auto& p = c.publisher;
    // MQTT 5 reason codes from 0x80 up are failures. 0x10, no matching subscribers, lies below and
    // counts as taken, so an entry is removed even when nobody listens.
    if (reason < 0x80) {
      ++p.counters_.acknowledged;
      p.spool_.Acknowledge(seq);
    } else if (RefusedForGood(reason)) {
      ++p.counters_.refused;
      Error("broker " + c.broker.text + " refused entry seq " + std::to_string(seq) + " (" +
            mosquitto_reason_string(reason) + "); it cannot be sent and is removed");
      p.spool_.Acknowledge(seq);
    } else {
      // The entry stays unacknowledged in the spool; ending the connection brings the rewind that
      // gets it sent again.
      c.End("the broker refused entry seq " + std::to_string(seq) + " (" +
            mosquitto_reason_string(reason) + "); it is sent again after a back-off");
    }
  }
};

Publisher::Publisher(const Options& options, Spool& spool, Counters& counters)
    : options_(options), spool_(spool), counters_(counters), maxInflight_(options.maxInflight) {
  // Both ends are non-blocking: DrainWake can read until the pipe is empty, and a writer never
  // waits on a full one. A write dropped for that reason loses nothing, as the bytes already there
  // wake the thread.
  if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
}

Publisher::~Publisher() {
  // The thread has to be joined before the pipe is closed, because it polls and reads it. After an
  // earlier Stop this returns at once.
  Stop(std::chrono::milliseconds(0));
  close(wakeFds_[0]);
  close(wakeFds_[1]);
}

void Publisher::Start() { thread_ = std::thread([this] { Run(); }); }

void Publisher::SetMaxInflight(std::size_t maxInflight) {
  maxInflight_.store(maxInflight);
  Wake();
}

void Publisher::Wake() {
  // The first caller after the thread went idle writes a byte, and the exchange spares the others
  // the system call. What the wake is about must be in place before the call, or the thread may
  // look too early.
  if (idle_.exchange(false)) {
    const char byte = 1;
    [[maybe_unused]] const auto n = write(wakeFds_[1], &byte, 1);
  }
}

void Publisher::Stop(std::chrono::milliseconds drain) {
  if (!thread_.joinable()) return;
  // Stored before the flag, since the loop reads it as soon as it sees the flag. The byte below is
  // written without asking idle_, which WaitBackoff does not set.
  drainMs_.store(drain.count());
  stopping_.store(true);
  const char byte = 1;
  [[maybe_unused]] const auto n = write(wakeFds_[1], &byte, 1);
  thread_.join();
}

void Publisher::DrainWake() {
  char buffer[256];
  while (read(wakeFds_[0], buffer, sizeof buffer) > 0) {
  }
}

// Gives true when the wait ran its length and false when a stop cut it short. Any byte in the pipe
// ends poll early, so the time left is worked out again from the fixed deadline.
bool Publisher::WaitBackoff(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!stopping_.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    pollfd fd{wakeFds_[0], POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
    DrainWake();
  }
  return false;
}

void Publisher::Run() {
  const std::size_t count = options_.brokers.size();
  std::size_t index = 0;
  std::size_t failedInRow = 0;
  auto backoff = options_.reconnectMin;
  std::chrono::steady_clock::time_point lastSaid{};
  while (!stopping_.load()) {
    const BrokerAddress& broker = options_.brokers[index];
    const Outcome outcome = RunConnection(broker);
    if (outcome == Outcome::Stopped) break;
    if (outcome == Outcome::Lost) {
      // A connection that was up: the same broker first, after the shortest back-off.
      ++counters_.brokerReconnects;
      failedInRow = 0;
      backoff = options_.reconnectMin;
      if (!WaitBackoff(Jittered(backoff))) break;
      continue;
    }
    index = (index + 1) % count;
    // The wait comes once per round, after each broker failed in turn. With two brokers and the
    // default settings, failures 1 and 2 are followed by a wait based on 250 ms, failures 3 and 4
    // by one based on 500 ms, doubling up to 10000.
    if (++failedInRow % count != 0) continue;
    // Said after the first round of failures, then at most every 30 seconds.
    const auto now = std::chrono::steady_clock::now();
    if (failedInRow == count || now - lastSaid >= std::chrono::seconds(30)) {
      lastSaid = now;
      const auto stats = spool_.Stats();
      Warn("no broker reachable; " + std::to_string(stats.pending) +
           " entries wait in the spool; next try in " + std::to_string(backoff.count()) + " ms");
    }
    if (!WaitBackoff(Jittered(backoff))) break;
    backoff = std::min(backoff * 2, options_.reconnectMax);
  }
}

Publisher::Outcome Publisher::RunConnection(const BrokerAddress& broker) {
  Connection c(*this, broker);
  auto fail = [&](const std::string& why) {
    Warn("broker " + broker.text + ": " + why);
    return Outcome::Failed;
  };
  c.mosq = mosquitto_new(options_.clientId.c_str(), true, &c);
  if (!c.mosq) return fail(std::string("cannot make a client: ") + std::strerror(errno));
  // Has to be chosen before connecting. The PUBACK reason codes, the receive maximum and the user
  // properties used here do not exist in earlier versions of MQTT.
  mosquitto_int_option(c.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(c.mosq, &Connection::OnConnect);
  mosquitto_disconnect_v5_callback_set(c.mosq, &Connection::OnDisconnect);
  mosquitto_publish_v5_callback_set(c.mosq, &Connection::OnPublish);
  mosquitto_log_callback_set(c.mosq, &Connection::OnLog);
  if (broker.tls) {
    const char* cafile = options_.cafile ? options_.cafile->c_str() : nullptr;
    // libmosquitto wants a CA file or a CA directory, so the system's directory is named when no
    // file was given.
    const char* capath = cafile ? nullptr : "/etc/ssl/certs";
    const int rc = mosquitto_tls_set(c.mosq, cafile, capath,
                                     options_.cert ? options_.cert->c_str() : nullptr,
                                     options_.key ? options_.key->c_str() : nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("TLS settings refused: " + ErrorText(rc));
    mosquitto_tls_opts_set(c.mosq, 1, nullptr, nullptr);  // the broker's certificate is checked
  }
  if (options_.credentials) {
    mosquitto_username_pw_set(c.mosq, options_.credentials->username.c_str(),
                              options_.credentials->password.c_str());
  }
  // The broker tells the status topic "offline" when this forwarder vanishes (no Will delay).
  const std::string statusTopic = TopicOf(options_, "status");
  const std::string offline = StatusPayload(options_, false, "");
  mosquitto_will_set_v5(c.mosq, statusTopic.c_str(), static_cast<int>(offline.size()),
                        offline.data(), 1, true, nullptr);
  // Without waiting for TCP (and TLS) to finish, so that an address that never answers does
  // not hold up a stop; the loop below completes the connection, within kConnectTimeout.
  const int rc = mosquitto_connect_bind_async(c.mosq, broker.host.c_str(), broker.port,
                                              options_.keepalive, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return fail("cannot connect: " + ErrorText(rc));

  const auto connectDeadline = std::chrono::steady_clock::now() + kConnectTimeout;
  std::chrono::steady_clock::time_point drainDeadline{};
  std::chrono::steady_clock::time_point lastPublished{};
  bool draining = false;
  bool birthSent = false;
  std::string birthJournal;
  for (;;) {
    // Entered once, so the deadline is fixed when the stop is first seen. From then on no entry is
    // published, and the loop runs on to collect acknowledgements.
    if (stopping_.load() && !draining) {
      draining = true;
      drainDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMs_.load());
    }
    // The drain ends when nothing is in flight, when the connection is not up and so no
    // acknowledgement can come, or when time is up. A drain of 0 ms ends in the same pass.
    if (draining && (c.inflight.empty() || c.state != Connection::State::Connected ||
                     std::chrono::steady_clock::now() >= drainDeadline)) {
      if (c.state == Connection::State::Connected) {
        // An orderly stop says "offline" itself; a normal disconnect discards the Will.
        int mid = 0;
        mosquitto_publish_v5(c.mosq, &mid, statusTopic.c_str(), static_cast<int>(offline.size()),
                             offline.data(), 1, true, nullptr);
        for (int i = 0; i < 20 && mosquitto_want_write(c.mosq); ++i) mosquitto_loop_write(c.mosq, 1);
        mosquitto_disconnect_v5(c.mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        mosquitto_loop_write(c.mosq, 1);
      }
      if (!c.inflight.empty()) {
        Info(std::to_string(c.inflight.size()) +
             " entries in flight stay in the spool for the next start");
      }
      spool_.Rewind();
      return Outcome::Stopped;
    }

    // The birth message, retained, once connected and again when the journal id is learnt.
    if (c.state == Connection::State::Connected) {
      const std::string journal = journal_ ? journal_() : std::string();
      // The remembered values change after a successful publish, so a failed attempt is repeated
      // on the next pass.
      if (!birthSent || journal != birthJournal) {
        const std::string online = StatusPayload(options_, true, journal);
        int mid = 0;
        if (mosquitto_publish_v5(c.mosq, &mid, statusTopic.c_str(),
                                 static_cast<int>(online.size()), online.data(), 1, true,
                                 nullptr) == MOSQ_ERR_SUCCESS) {
          birthSent = true;
          birthJournal = journal;
        }
      }
    }

    // Publishes what the spool holds, as far as the window allows.
    const std::size_t maxInflight = maxInflight_.load();
    // The window is read anew on each pass of the outer loop, which is how SetMaxInflight takes
    // effect. When it was lowered below what is in flight, nothing is read until acknowledgements
    // bring the count under it.
    while (!draining && c.state == Connection::State::Connected &&
           c.inflight.size() < maxInflight) {
      // The loop condition keeps the subtraction above zero: with a window of 1000 and 900 in
      // flight up to 100 entries are read, with none in flight up to 256.
      const auto batch =
          spool_.ReadNext(std::min(kReadBatch, maxInflight - c.inflight.size()));
      if (batch.empty()) break;
      lastPublished = std::chrono::steady_clock::now();
      for (const auto& entry : batch) {
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, "application/json");
        std::string journal;
        std::string envelopeSeq;
        EnvelopeIds(entry.payload, journal, envelopeSeq);
        if (!journal.empty()) {
          mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "journal",
                                             journal.c_str());
        }
        if (!envelopeSeq.empty()) {
          mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "seq",
                                             envelopeSeq.c_str());
        }
        const std::string seq = std::to_string(entry.seq);
        const std::string topic = TopicOf(options_, entry.type);
        int mid = 0;
        const int prc = mosquitto_publish_v5(c.mosq, &mid, topic.c_str(),
                                             static_cast<int>(entry.payload.size()),
                                             entry.payload.data(), 1, false, properties);
        // libmosquitto does not take over the list, so it is freed whether or not the publish
        // worked.
        mosquitto_property_free_all(&properties);
        if (prc == MOSQ_ERR_SUCCESS) {
          // The acknowledgement is handled in mosquitto_loop_read further down, so the id is in
          // the map before OnPublish looks for it.
          c.inflight.emplace(mid, entry.seq);
          ++counters_.published;
        } else if (prc == MOSQ_ERR_OVERSIZE_PACKET || prc == MOSQ_ERR_PAYLOAD_SIZE) {
          ++counters_.refused;
          Error("entry seq " + seq + " (" + std::to_string(entry.payload.size()) +
                " bytes) is larger than broker " + broker.text +
                " accepts; it cannot be sent and is removed");
          spool_.Acknowledge(entry.seq);
        } else {
          // The rest of the batch has been read but not sent; the rewind after the loop puts it
          // back in line.
          c.End("publishing failed: " + ErrorText(prc));
          break;
        }
      }
      if (c.state != Connection::State::Connected) break;
    }

    if (c.state == Connection::State::Ended) break;
    if (c.state == Connection::State::Connecting &&
        std::chrono::steady_clock::now() >= connectDeadline) {
      c.End("no answer to the connection request");
      break;
    }

    pollfd fds[2] = {{mosquitto_socket(c.mosq), POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (mosquitto_want_write(c.mosq)) fds[0].events |= POLLOUT;
    const bool busy = !draining && std::chrono::steady_clock::now() - lastPublished < kBusyLinger;
    if (busy && !mosquitto_want_write(c.mosq)) {
      // Sleeps without watching anything. A byte in the pipe waits for the next real poll, and the
      // read below still picks up acknowledgements.
      poll(nullptr, 0, kBatchMs);
    } else {
      // The flag must go up before HasUnread is asked. An entry added before that question is seen
      // by it; one added later finds idle_ set, so its Wake writes a byte and poll does not sleep
      // through it.
      idle_.store(true);
      const bool more = !draining && c.state == Connection::State::Connected &&
                        c.inflight.size() < maxInflight_.load() && spool_.HasUnread();
      poll(fds, 2, more ? 0 : (draining ? 10 : kPollMs));
      idle_.store(false);
      if (fds[1].revents) DrainWake();
    }
    // Reads also without a poll event: TLS may hold decrypted bytes the socket no longer shows.
    int lrc = mosquitto_loop_read(c.mosq, 1000);
    // Saved straight away, as later calls may overwrite errno before the message is made.
    int error = errno;
    if (lrc == MOSQ_ERR_SUCCESS && (mosquitto_want_write(c.mosq) || (fds[0].revents & POLLOUT))) {
      lrc = mosquitto_loop_write(c.mosq, 1000);
      error = errno;
    }
    if (lrc == MOSQ_ERR_SUCCESS) {
      lrc = mosquitto_loop_misc(c.mosq);
      error = errno;
    }
    if (lrc != MOSQ_ERR_SUCCESS && c.state != Connection::State::Ended) {
      c.End(lrc == MOSQ_ERR_CONN_LOST || lrc == MOSQ_ERR_NO_CONN
                ? std::string("connection lost")
                : "connection lost: " + ErrorText(lrc, error));
    }
    if (c.state == Connection::State::Ended) break;
  }

  const std::size_t unacknowledged = c.inflight.size();
  spool_.Rewind();
  // Failed sends Run on to the next broker; a connection that had been up gives Lost, and the same
  // broker is tried first.
  if (!c.wasConnected) return fail(c.endReason);
  Warn("broker " + broker.text + ": " + c.endReason + "; " + std::to_string(unacknowledged) +
       " entries in flight are sent again; acknowledged below seq " +
       std::to_string(spool_.Stats().ackedBelow));
  return stopping_.load() ? Outcome::Stopped : Outcome::Lost;
}

}  // namespace vyr::tools::forward
