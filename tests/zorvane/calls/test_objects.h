// Objects shared by the call tests: sample records, a recording service and a recording
// monitor client, and byte helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_connection.h"
#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/izorvane.h"
#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::testing {

namespace zv = vyr::iface::zorvane;

inline zv::JobAttributes SampleJob() {
  return zv::JobAttributes(210, 297, -80, "A4 plain", true, "tray-2", "top-left", "",
                           std::string("z\0z", 3), "plain", "white", 2, 7, false, true, "LEF");
}

// Every optional part present, one of them an empty text.
inline zv::LogMessage FullMessage() {
  return zv::LogMessage(vyr::iface::datetime::DateTime::FromMicroseconds(1'766'000'000'123'456),
                        zv::LOGTYPE_MORPE, "E-4711", std::string("mri/7"), std::string(),
                        SampleJob());
}

// No optional part.
inline zv::LogMessage MinimalMessage() {
  return zv::LogMessage(vyr::iface::datetime::DateTime::FromMicroseconds(-5), zv::LOGTYPE_PE,
                        "E-1", std::nullopt, std::nullopt, std::nullopt);
}

// A little-endian 32-bit value as four bytes.
inline Bytes Le32(std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The request header: object id, module id, method id.
inline Bytes Header(std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId) {
  return Concat({Le32(objectId), Bytes{moduleId}, Le32(methodId)});
}

// The request as the runtime hands it to a stub: positioned after the object id.
inline std::shared_ptr<vyr::proglibs::ipc2::ByteStream> StubRequest(const Bytes& bytes) {
  auto stream = StreamOf(bytes);
  stream->Read(4);
  return stream;
}

// A monitor client that keeps what it was given.
class RecordingClient : public zv::IMonitorClient {
 public:
  void deliverLogMessage(const zv::LogMessage& message) override {
    std::lock_guard lock(mutex_);
    delivered_.push_back(message);
  }
  std::vector<zv::LogMessage> Delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<zv::LogMessage> delivered_;  // guarded by mutex_
};

// A service whose answers the test sets and which keeps what it was given. A hook, when set,
// runs inside registerMonitorClient (a nested callback).
class RecordingService : public zv::IZorvane {
 public:
  void registerMonitorClient(std::shared_ptr<zv::IMonitorClient> client,
                             const std::string& text) override {
    registrations.push_back({client, text});
    if (onRegister) onRegister(client);
  }
  bool getNextControllerError(zv::LogMessage& message) override {
    ++errorQueries;
    if (nextError) message = *nextError;
    return answer;
  }
  void signalServer() override { ++signals; }

  struct Registration {
    std::shared_ptr<zv::IMonitorClient> client;
    std::string text;
  };
  std::vector<Registration> registrations;
  std::function<void(const std::shared_ptr<zv::IMonitorClient>&)> onRegister;
  std::optional<zv::LogMessage> nextError;
  bool answer = false;
  int errorQueries = 0;
  int signals = 0;
};

}  // namespace vyr::testing
