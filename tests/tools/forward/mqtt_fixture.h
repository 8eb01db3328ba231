// A real mosquitto broker and a subscriber for the forwarder's end-to-end tests and benchmark.
//
// Broker: started on 127.0.0.1 on a port of its own (a ReservedPort, kept for as long as the
// Broker lives) with persistence on (saved every second), in a directory of its own; Stop sends SIGTERM (it saves and ends), Kill sends SIGKILL; Start again
// reuses port and persistence. The destructor kills a broker still running.
//
// Subscriber: a libmosquitto client with a persistent session (clean start off, session
// expiry an hour) subscribed to PREFIX/# at QoS 1; its network thread reconnects by itself when
// the broker comes back. It keeps every message it gets (topic, payload, the "seq" user
// property, the content type); of the forwarder's envelope it keeps the entry as the payload
// and the journal id and number. The retained status messages (PREFIX/ID/status) are kept
// apart.
//
// Threading: one test thread uses each; the subscriber's messages arrive on its own thread,
// under its mutex.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace vyr::testing::mqtt {

// A loopback TCP port kept for a test for the object's lifetime: a socket bound to it with
// SO_REUSEADDR that never listens. The kernel then gives the port to no other socket (no bind
// of port 0, no plain bind), so no other process can take it between the test's choice and
// the broker's start, or while the broker is stopped; a broker told to listen on it still can,
// since its listener sets SO_REUSEADDR too and a socket that is only bound keeps nobody from
// listening. While nobody listens on it, a connection to it is refused.
class ReservedPort {
 public:
  ReservedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("no free port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ReservedPort() { close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }

 private:
  const int fd_;
  int port_ = 0;
};

inline bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

class Broker {
 public:
  // `extra` is added to the configuration (a TLS listener, a password file...).
  Broker(std::string program, std::string dir, std::string extra = "")
      : program_(std::move(program)), dir_(std::move(dir)) {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_.port() << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence true\n"
         << "persistence_location " << dir_ << "/\n"
         << "autosave_interval 1\n"
         << "max_queued_messages 1000000\n"
         << "log_dest file " << dir_ << "/mosquitto.log\n"
         << (geteuid() == 0 ? "user root\n" : "") << extra;
  }

  int port() const { return port_.port(); }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port()); }

  // Starts it and waits until it accepts connections on `waitPort` (default: its own port).
  void Start(int waitPort = 0) {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{program_, "-c", dir_ + "/mosquitto.conf"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Accepts(waitPort ? waitPort : port())) {
      if (std::chrono::steady_clock::now() > deadline || !process_->IsRunning()) {
        throw std::runtime_error("mosquitto did not start; see " + dir_ + "/mosquitto.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // SIGTERM or SIGKILL; its exit code.
  std::optional<int> Stop(int signal = SIGTERM) {
    process_->Signal(signal);
    auto code = process_->Wait(std::chrono::seconds(10));
    process_.reset();
    return code;
  }
  bool Running() const { return process_ != nullptr; }
  // A signal that does not end it (SIGSTOP, SIGCONT).
  void Signal(int signal) { process_->Signal(signal); }

 private:
  const std::string program_;
  const std::string dir_;
  const ReservedPort port_;
  std::unique_ptr<ChildProcess> process_;
};

struct Message {
  std::string topic;
  std::string payload;  // the envelope's entry, as one line of JSON; else the payload
  std::optional<std::uint64_t> seq;  // the envelope's; else the "seq" user property
  std::string journal;               // the envelope's
  std::string contentType;
  bool retained = false;
};

class Subscriber {
 public:
  Subscriber(int port, std::string id, std::string topic, const char* username = nullptr,
             const char* password = nullptr)
      : topic_(std::move(topic)) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(id.c_str(), false, this);
    if (username) mosquitto_username_pw_set(mosq_, username, password);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_v5_callback_set(mosq_, &OnConnect);
    mosquitto_message_v5_callback_set(mosq_, &OnMessage);
    mosquitto_subscribe_callback_set(mosq_, &OnSubscribe);
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
    const int rc = mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 5, nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("subscriber cannot connect");
    mosquitto_loop_start(mosq_);
  }
  ~Subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }

  // Waits until the broker acknowledged its subscription `count` times in all (once a
  // connection).
  bool WaitSubscribed(int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return subscriptions_ >= count; });
  }
  // Waits until `done` holds for the messages so far (called under the lock); false after
  // `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<Message> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  bool WaitForStatus(const std::string& state,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return !statuses_.empty() &&
             nlohmann::json::parse(statuses_.back().payload).value("state", "") == state;
    });
  }

 private:
  static void OnConnect(mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
    if (rc != 0) return;
    auto& s = *static_cast<Subscriber*>(self);
    mosquitto_subscribe_v5(mosq, nullptr, s.topic_.c_str(), 1, 0, nullptr);
  }
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto& s = *static_cast<Subscriber*>(self);
    std::lock_guard lock(s.mutex_);
    ++s.subscriptions_;
    s.changed_.notify_all();
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                        const mosquitto_property* properties) {
    auto& s = *static_cast<Subscriber*>(self);
    Message message;
    message.topic = m->topic;
    message.payload.assign(static_cast<const char*>(m->payload),
                           static_cast<std::size_t>(m->payloadlen));
    char* name = nullptr;
    char* value = nullptr;
    if (mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &name, &value,
                                            false) &&
        name && std::string(name) == "seq") {
      message.seq = std::stoull(value);
    }
    free(name);
    free(value);
    char* type = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_CONTENT_TYPE, &type, false)) {
      message.contentType = type;
    }
    free(type);
    message.retained = m->retain;
    const auto envelope = nlohmann::ordered_json::parse(message.payload, nullptr, false);
    if (envelope.is_object() && envelope.contains("schema") && envelope.contains("entry")) {
      message.journal = envelope.value("journal", "");
      message.seq = envelope.at("seq").get<std::uint64_t>();
      message.payload = envelope.at("entry").dump();
    }
    const bool status = message.topic.size() > 7 &&
                        message.topic.compare(message.topic.size() - 7, 7, "/status") == 0;
    std::lock_guard lock(s.mutex_);
    (status ? s.statuses_ : s.messages_).push_back(std::move(message));
    s.changed_.notify_all();
  }

  const std::string topic_;
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int subscriptions_ = 0;           // guarded by mutex_
  std::vector<Message> messages_;   // guarded by mutex_
  std::vector<Message> statuses_;   // guarded by mutex_
};

}  // namespace vyr::testing::mqtt
