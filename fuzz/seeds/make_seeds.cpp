// Writes the seed corpora of the fuzz targets, made by the project's own encoders from the
// entries of the sample log, so that every seed is a form the programs really write:
//
//   fuzz_make_seeds OUT_DIR SAMPLE_LOG    writes OUT_DIR/<target>/<n>, one file per seed
//
// The stubs' requests are the very bytes that the proxies send, caught on a recording
// connection. Layouts as fuzz/common/inputs.h gives them.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_connection.h"
#include "frame.h"
#include "inputs.h"
#include "logjson.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/datetime/datetimemarshaller.h"
#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/izorvane.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace {

namespace fs = std::filesystem;
namespace ipc2 = vyr::proglibs::ipc2;
namespace zv = vyr::iface::zorvane;
namespace dt = vyr::iface::datetime;
using Bytes = std::vector<std::uint8_t>;
using vyr::fuzz::RecordKind;
using vyr::testing::FakeConnection;

class QuietSink : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record&) override {}
};

class Corpus {
 public:
  Corpus(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_); }
  void Add(const Bytes& bytes) {
    std::ofstream out(dir_ / std::to_string(next_++), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + dir_.string());
  }
  void Add(const std::string& text) { Add(Bytes(text.begin(), text.end())); }
  int Count() const { return next_; }

 private:
  fs::path dir_;
  int next_ = 0;
};

template <class Encode>
Bytes Encoded(int size, Encode encode) {
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(size));
  encode(stream);
  return vyr::testing::BytesOf(*stream);
}

Bytes Prefixed(RecordKind kind, Bytes bytes) {
  bytes.insert(bytes.begin(), static_cast<std::uint8_t>(kind));
  return bytes;
}

Bytes Le64(std::int64_t value) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  return out;
}

std::string Text(const dt::DateTime& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

void Records(Corpus& corpus, const std::vector<zv::LogMessage>& messages,
             const std::shared_ptr<zv::InterfaceBrokers>& brokers) {
  for (std::int32_t v : {0, 1, -1, std::numeric_limits<std::int32_t>::max()}) {
    corpus.Add(Prefixed(RecordKind::Int, Encoded(4, [&](auto s) {
                          ipc2::IntMarshaller::Encode(s, v, nullptr);
                        })));
  }
  for (std::uint8_t v : {0, 255}) {
    corpus.Add(Prefixed(RecordKind::Byte, Encoded(1, [&](auto s) {
                          ipc2::ByteMarshaller::Encode(s, v, nullptr);
                        })));
  }
  for (bool v : {false, true}) {
    corpus.Add(Prefixed(RecordKind::Bool, Encoded(1, [&](auto s) {
                          ipc2::BoolMarshaller::Encode(s, v, nullptr);
                        })));
  }
  for (zv::LogType v : {zv::LOGTYPE_WAR, zv::LOGTYPE_EVENT, static_cast<zv::LogType>(99)}) {
    corpus.Add(Prefixed(RecordKind::LogType, Encoded(4, [&](auto s) {
                          zv::LogTypeMarshaller::Encode(s, v, nullptr);
                        })));
  }
  for (const auto& m : messages) {
    const std::string code = m.getErrorCode();
    corpus.Add(Prefixed(RecordKind::String,
                        Encoded(ipc2::StringMarshaller::SizeOf(code), [&](auto s) {
                          ipc2::StringMarshaller::Encode(s, code, nullptr);
                        })));
    const auto time = m.getTimestamp();
    corpus.Add(Prefixed(RecordKind::DateTime,
                        Encoded(dt::DateTimeMarshaller::SizeOf(time), [&](auto s) {
                          dt::DateTimeMarshaller::Encode(s, time, nullptr, brokers);
                        })));
    corpus.Add(Prefixed(RecordKind::LogMessage,
                        Encoded(zv::LogMessageMarshaller::SizeOf(m), [&](auto s) {
                          zv::LogMessageMarshaller::Encode(s, m, nullptr, brokers);
                        })));
    if (m.hasJobAttributes()) {
      const auto job = m.getJobAttributes();
      corpus.Add(Prefixed(RecordKind::JobAttributes,
                          Encoded(zv::JobAttributesMarshaller::SizeOf(job), [&](auto s) {
                            zv::JobAttributesMarshaller::Encode(s, job, nullptr, brokers);
                          })));
    }
  }
}

// The requests that the proxies send, caught on recording connections.
struct ProxyRequests {
  Bytes versionQuery;           // the connector's: object id 0, module id 0, method 0
  std::vector<Bytes> toServer;  // registerMonitorClient, getNextControllerError, signalServer,
                                // the release of the service's proxy
  std::vector<Bytes> toClient;  // deliverLogMessage of each entry, the release of the proxy
};

ProxyRequests RecordProxyRequests(const std::vector<zv::LogMessage>& messages,
                                  const std::shared_ptr<zv::InterfaceBrokers>& brokers) {
  ProxyRequests r;
  r.versionQuery = Encoded(9, [](auto s) {
    ipc2::IntMarshaller::Encode(s, 0, nullptr);
    ipc2::ByteMarshaller::Encode(s, 0, nullptr);
    ipc2::IntMarshaller::Encode(s, 0, nullptr);
  });
  {
    auto clientEnd = FakeConnection::Make(false, 1);
    {
      auto proxy = std::dynamic_pointer_cast<zv::IZorvane>(
          brokers->zorvaneBroker->makeZorvaneProxy(0, clientEnd, brokers));
      struct Client : zv::IMonitorClient {
        void deliverLogMessage(const zv::LogMessage&) override {}
      };
      proxy->registerMonitorClient(std::make_shared<Client>(), "fuzz-monitor");
      zv::LogMessage error;
      try {
        proxy->getNextControllerError(error);  // the recorder's empty reply ends early
      } catch (const ipc2::DecodeError&) {
      }
      proxy->signalServer();
    }
    r.toServer = clientEnd->Sent();
    clientEnd->Disconnect();  // drops the callback's stub, which holds the connection
  }
  {
    auto serverEnd = FakeConnection::Make(true, 1);
    {
      auto proxy = std::dynamic_pointer_cast<zv::IMonitorClient>(
          brokers->zorvaneBroker->makeMonitorClientProxy(1, serverEnd, brokers));
      for (const auto& m : messages) proxy->deliverLogMessage(m);
    }
    r.toClient = serverEnd->Sent();
    serverEnd->Disconnect();
  }
  return r;
}

// The stubs target takes the requests one by one, and a whole session.
void Stubs(Corpus& corpus, const ProxyRequests& requests) {
  using vyr::fuzz::StubEnd;
  Bytes all;
  vyr::fuzz::AppendStubRequest(all, StubEnd::Server, requests.versionQuery);
  for (const auto& r : requests.toServer) {
    Bytes one;
    vyr::fuzz::AppendStubRequest(one, StubEnd::Server, r);
    corpus.Add(one);
    vyr::fuzz::AppendStubRequest(all, StubEnd::Server, r);
  }
  for (const auto& r : requests.toClient) {
    Bytes one;
    vyr::fuzz::AppendStubRequest(one, StubEnd::Client, r);
    corpus.Add(one);
  }
  // A session: version query, the calls, a delivery, then the releases.
  vyr::fuzz::AppendStubRequest(all, StubEnd::Client, requests.toClient.front());
  vyr::fuzz::AppendStubRequest(all, StubEnd::Client, requests.toClient.back());
  corpus.Add(all);
}

// The live target: the same requests and their replies as frames a peer sends.
void Live(Corpus& corpus, const ProxyRequests& requests, const std::vector<zv::LogMessage>& messages,
          const std::shared_ptr<zv::InterfaceBrokers>& brokers) {
  using vyr::fuzz::AppendLiveFrame;
  using vyr::fuzz::LiveMode;
  const auto kind = [](ipc2::FrameKind k) { return static_cast<std::uint8_t>(k); };
  const std::uint8_t request = kind(ipc2::FrameKind::Request);
  const std::uint8_t reply = kind(ipc2::FrameKind::Reply);
  const std::uint8_t answer = reply | vyr::fuzz::kLiveAnswer;
  const auto start = [](LiveMode mode, std::uint8_t knobs) {
    return Bytes{static_cast<std::uint8_t>(mode), knobs};
  };

  // At the server: the client's session, each request with a call id of its own; the
  // service's callback answered.
  {
    Bytes seed = start(LiveMode::Server, 0x60 | 1);  // the largest byte bound, 2 in flight
    std::uint8_t id = 1;
    AppendLiveFrame(seed, request, id++, 0, requests.versionQuery);
    for (const auto& r : requests.toServer) {
      AppendLiveFrame(seed, request, id++, 0, r);
      AppendLiveFrame(seed, answer, 0, 0, {});
    }
    corpus.Add(seed);
    // A request that wants no reply, and one nested in the service's callback.
    Bytes oneWay = start(LiveMode::Server, 0x20);  // 2 KiB, 1 in flight
    AppendLiveFrame(oneWay, request, 0, 0, requests.toServer.front());
    AppendLiveFrame(oneWay, request | vyr::fuzz::kLiveNested, 9, 0, requests.toServer.at(2));
    AppendLiveFrame(oneWay, answer, 0, 0, {});
    corpus.Add(oneWay);
  }

  // At the client: answers to its calls (the error query's with an entry), and entries
  // delivered to its callback, on their own and nested in a call.
  for (std::size_t i = 0; i < messages.size(); i += 8) {
    const auto& m = messages[i];
    const int size = ipc2::BoolMarshaller::SizeOf(true) + zv::LogMessageMarshaller::SizeOf(m);
    const Bytes errorReply = Encoded(size, [&](auto s) {
      ipc2::BoolMarshaller::Encode(s, true, nullptr);
      zv::LogMessageMarshaller::Encode(s, m, nullptr, brokers);
    });
    Bytes seed = start(LiveMode::Client, 0x60 | vyr::fuzz::kLiveRegister |
                                             vyr::fuzz::kLiveGetError | vyr::fuzz::kLiveSignal | 1);
    AppendLiveFrame(seed, answer, 0, 0, {});
    AppendLiveFrame(seed, request | vyr::fuzz::kLiveNested, 7, 0,
                    requests.toClient.at(i % (requests.toClient.size() - 1)));
    AppendLiveFrame(seed, answer, 0, 0, errorReply);
    AppendLiveFrame(seed, request, 8, 0, requests.toClient.back());
    AppendLiveFrame(seed, answer, 0, 0, {});
    corpus.Add(seed);
  }

  // The handshake: the server's Hello, then the answer to one call.
  {
    const auto hello = ipc2::EncodeHello("0123456789ABCDEF0123456789ABCDEF", {"zorvane", "datetime"});
    Bytes seed = start(LiveMode::Handshake, 0);
    AppendLiveFrame(seed, kind(ipc2::FrameKind::Hello), 0, 0,
                    Bytes(hello->Bytes().begin(), hello->Bytes().end()));
    AppendLiveFrame(seed, answer, 0, 0, {});
    corpus.Add(seed);
  }
}

void Frames(Corpus& corpus) {
  const ipc2::FrameKind kinds[] = {ipc2::FrameKind::Hello, ipc2::FrameKind::Request,
                                   ipc2::FrameKind::Reply, ipc2::FrameKind::Error};
  std::uint32_t n = 0;
  for (auto kind : kinds) {
    ipc2::FrameHeader header;
    header.kind = kind;
    header.length = 9 + 13 * n;
    header.callId = ++n;
    header.outerCallId = kind == ipc2::FrameKind::Request ? n + 100 : 0;
    std::uint8_t bytes[ipc2::kFrameHeaderSize];
    ipc2::EncodeFrameHeader(header, bytes);
    Bytes seed{0};
    seed.insert(seed.end(), bytes, bytes + sizeof bytes);
    corpus.Add(seed);
  }
  const auto hello = ipc2::EncodeHello("0123456789ABCDEF0123456789ABCDEF", {"zorvane", "datetime"});
  Bytes seed{1};
  seed.insert(seed.end(), hello->Bytes().begin(), hello->Bytes().end());
  corpus.Add(seed);
}

void DateTimes(Corpus& corpus, const std::vector<zv::LogMessage>& messages) {
  std::vector<dt::DateTime> times = {
      dt::DateTime(), dt::DateTime::FromMicroseconds(std::numeric_limits<std::int64_t>::min()),
      dt::DateTime::FromMicroseconds(std::numeric_limits<std::int64_t>::max()),
      dt::DateTime::FromParts(9999, 12, 31, 23, 59, 59, 999999), dt::DateTime::FromParts(0, 1, 1)};
  for (const auto& m : messages) times.push_back(m.getTimestamp());
  for (const auto& t : times) {
    Bytes seed = Le64(t.Microseconds());
    const std::string text = Text(t);
    seed.insert(seed.end(), text.begin(), text.end());
    corpus.Add(seed);
  }
}

void JsonLines(Corpus& corpus, const std::vector<std::string>& lines,
               const std::vector<zv::LogMessage>& messages) {
  for (const auto& line : lines) corpus.Add(line);
  for (const auto& m : messages) corpus.Add(vyr::tools::ToJsonLine(m));
}

void LineReader(Corpus& corpus, const std::string& log) {
  const std::uint8_t bounds[] = {1, 16, 200, 255};
  std::uint8_t readSeed = 0;
  for (std::uint8_t bound : bounds) {
    Bytes seed{bound, readSeed};
    readSeed = static_cast<std::uint8_t>(readSeed + 77);
    seed.insert(seed.end(), log.begin(), log.begin() + static_cast<long>(std::min<std::size_t>(log.size(), 2048)));
    corpus.Add(seed);
  }
  corpus.Add(Bytes{8, 3, 'a', '\r', '\n', '\n', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', '\r'});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fuzz_make_seeds OUT_DIR SAMPLE_LOG\n";
    return 1;
  }
  QuietSink sink;
  vyr::diagnostics::ScopedSink quiet(sink);
  const fs::path out = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "fuzz_make_seeds: cannot read " << argv[2] << "\n";
    return 1;
  }
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string log = whole.str();
  std::vector<std::string> lines;
  std::vector<zv::LogMessage> messages;
  std::istringstream split(log);
  for (std::string line; std::getline(split, line);) {
    if (line.empty()) continue;
    lines.push_back(line);
    messages.push_back(vyr::tools::ParseJsonLine(line));
  }
  if (messages.empty()) {
    std::cerr << "fuzz_make_seeds: no entries in " << argv[2] << "\n";
    return 1;
  }

  const auto brokers = zv::MakeInterfaceBrokers();
  Corpus records(out / "records"), stubs(out / "stubs"), live(out / "live"),
      frames(out / "frames"), datetime(out / "datetime"), jsonline(out / "jsonline"),
      linereader(out / "linereader");
  Records(records, messages, brokers);
  const ProxyRequests requests = RecordProxyRequests(messages, brokers);
  Stubs(stubs, requests);
  Live(live, requests, messages, brokers);
  Frames(frames);
  DateTimes(datetime, messages);
  JsonLines(jsonline, lines, messages);
  LineReader(linereader, log);
  std::cout << "fuzz_make_seeds: " << records.Count() << " records, " << stubs.Count()
            << " stubs, " << live.Count() << " live, " << frames.Count() << " frames, " << datetime.Count() << " datetime, "
            << jsonline.Count() << " jsonline, " << linereader.Count() << " linereader seeds in "
            << out.string() << "\n";
  return 0;
}
