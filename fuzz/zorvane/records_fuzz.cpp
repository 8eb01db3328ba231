// Every record and primitive marshaller's Decode, from arbitrary bytes in a message of exactly
// that size. What is read must be what SizeOf and Encode agree on: SizeOf is the count of bytes
// consumed, Encode writes exactly SizeOf bytes, and the encoding is the input again except where
// a non-zero flag byte became 1; it decodes to an equal value and encodes to the same bytes.
// Copies compare equal, and the text forms of a value agree with each other.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "inputs.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/datetime/datetimemarshaller.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/iface/zorvane/tostring.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace {

namespace ipc2 = vyr::proglibs::ipc2;
namespace zv = vyr::iface::zorvane;
namespace dt = vyr::iface::datetime;
using Stream = std::shared_ptr<ipc2::ByteStream>;
using Bytes = std::vector<std::uint8_t>;

// Reports are not a finding here; keep them off standard error.
class QuietSink : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record&) override {}
};

const std::shared_ptr<zv::InterfaceBrokers>& Brokers() {
  static const auto brokers = zv::MakeInterfaceBrokers();
  return brokers;
}

Bytes BytesOf(const ipc2::ByteStream& s) { return Bytes(s.Bytes().begin(), s.Bytes().end()); }

// One marshaller seen through the same three operations, with the record's handler and brokers.
struct IntCodec {
  using Value = std::int32_t;
  static Value Decode(Stream s) { return ipc2::IntMarshaller::Decode(s, nullptr); }
  static void Encode(Stream s, Value v) { ipc2::IntMarshaller::Encode(s, v, nullptr); }
  static int SizeOf(Value v) { return ipc2::IntMarshaller::SizeOf(v); }
};
struct ByteCodec {
  using Value = std::uint8_t;
  static Value Decode(Stream s) { return ipc2::ByteMarshaller::Decode(s, nullptr); }
  static void Encode(Stream s, Value v) { ipc2::ByteMarshaller::Encode(s, v, nullptr); }
  static int SizeOf(Value v) { return ipc2::ByteMarshaller::SizeOf(v); }
};
struct BoolCodec {
  using Value = bool;
  static Value Decode(Stream s) { return ipc2::BoolMarshaller::Decode(s, nullptr); }
  static void Encode(Stream s, Value v) { ipc2::BoolMarshaller::Encode(s, v, nullptr); }
  static int SizeOf(Value v) { return ipc2::BoolMarshaller::SizeOf(v); }
};
struct StringCodec {
  using Value = std::string;
  static Value Decode(Stream s) { return ipc2::StringMarshaller::Decode(s, nullptr); }
  static void Encode(Stream s, const Value& v) { ipc2::StringMarshaller::Encode(s, v, nullptr); }
  static int SizeOf(const Value& v) { return ipc2::StringMarshaller::SizeOf(v); }
};
struct DateTimeCodec {
  using Value = dt::DateTime;
  static Value Decode(Stream s) { return dt::DateTimeMarshaller::Decode(s, nullptr, Brokers()); }
  static void Encode(Stream s, const Value& v) {
    dt::DateTimeMarshaller::Encode(s, v, nullptr, Brokers());
  }
  static int SizeOf(const Value& v) { return dt::DateTimeMarshaller::SizeOf(v); }
};
struct LogTypeCodec {
  using Value = zv::LogType;
  static Value Decode(Stream s) { return zv::LogTypeMarshaller::Decode(s, nullptr); }
  static void Encode(Stream s, Value v) { zv::LogTypeMarshaller::Encode(s, v, nullptr); }
  static int SizeOf(Value v) { return zv::LogTypeMarshaller::SizeOf(v); }
};
struct JobAttributesCodec {
  using Value = zv::JobAttributes;
  static Value Decode(Stream s) { return zv::JobAttributesMarshaller::Decode(s, nullptr, Brokers()); }
  static void Encode(Stream s, const Value& v) {
    zv::JobAttributesMarshaller::Encode(s, v, nullptr, Brokers());
  }
  static int SizeOf(const Value& v) { return zv::JobAttributesMarshaller::SizeOf(v); }
};
struct LogMessageCodec {
  using Value = zv::LogMessage;
  static Value Decode(Stream s) { return zv::LogMessageMarshaller::Decode(s, nullptr, Brokers()); }
  static void Encode(Stream s, const Value& v) {
    zv::LogMessageMarshaller::Encode(s, v, nullptr, Brokers());
  }
  static int SizeOf(const Value& v) { return zv::LogMessageMarshaller::SizeOf(v); }
};

template <class T>
std::string Streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The properties of a value of each type beyond its wire form: copies, order, text.
void CheckValue(std::int32_t) {}
void CheckValue(std::uint8_t) {}
void CheckValue(bool) {}
void CheckValue(const std::string&) {}

void CheckValue(const dt::DateTime& value) {
  const dt::DateTime copy = value;
  FUZZ_CHECK(copy == value && !(copy < value) && !(value < copy));
  // Every instant that travels has a text form that reads back as the same instant.
  const auto parsed = dt::DateTime::Parse(Streamed(value));
  FUZZ_CHECK(parsed && *parsed == value);
}

void CheckValue(zv::LogType value) {
  const std::string text = zv::ToString(value);
  FUZZ_CHECK(text == Streamed(value));
  if (value >= zv::LOGTYPE_WAR && value <= zv::LOGTYPE_EVENT) {
    FUZZ_CHECK(zv::FromString<zv::LogType>(text) == value);
  } else {
    FUZZ_CHECK(text == "unknown LogType");
  }
}

template <class Record>
void CheckRecord(const Record& value) {
  const Record copy(value);
  Record assigned;
  assigned = value;
  Record moved{Record(value)};
  const Record* const others[] = {&copy, &assigned, &moved};
  for (const Record* other : others) {
    FUZZ_CHECK(other->equals(value) && value.equals(*other));
    FUZZ_CHECK(*other == value && !(*other != value));
    FUZZ_CHECK(!other->lessThan(value) && !value.lessThan(*other));
    FUZZ_CHECK(!(*other < value) && !(*other > value) && *other <= value && *other >= value);
  }
  const std::string text = value.toString();
  FUZZ_CHECK(text == zv::ToString(value));
  FUZZ_CHECK(text == Streamed(value));
  FUZZ_CHECK(text == copy.toString());
}

void CheckValue(const zv::JobAttributes& value) { CheckRecord(value); }

void CheckValue(const zv::LogMessage& value) {
  CheckRecord(value);
  CheckValue(value.getTimestamp());
  CheckValue(value.getType());
  if (value.hasJobAttributes()) CheckValue(value.getJobAttributes());
}

// Equality of two decoded values, for the types that have no records' equals.
template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}

template <class Codec>
void Run(const std::uint8_t* data, std::size_t size) {
  auto input = std::make_shared<ipc2::ByteStream>(size);
  input->Write(data, size);
  typename Codec::Value value;
  try {
    value = Codec::Decode(input);
  } catch (const ipc2::DecodeError&) {
    return;  // a message that ends early: the only exception a peer's bytes may raise
  }
  const std::size_t consumed = input->ReadPosition();
  FUZZ_CHECK(consumed <= size);
  const int sizeOf = Codec::SizeOf(value);
  FUZZ_CHECK(sizeOf >= 0 && static_cast<std::size_t>(sizeOf) == consumed);

  auto encoded = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(sizeOf));
  Codec::Encode(encoded, value);  // raises EncodeError when it writes more than SizeOf
  FUZZ_CHECK(encoded->Size() == static_cast<std::size_t>(sizeOf));
  const Bytes out = BytesOf(*encoded);
  for (std::size_t i = 0; i < consumed; ++i) {
    FUZZ_CHECK(out[i] == data[i] || (data[i] != 0 && out[i] == 1));
  }

  const typename Codec::Value again = Codec::Decode(encoded);
  FUZZ_CHECK(encoded->Remaining() == 0);
  FUZZ_CHECK(Same(again, value));
  auto reencoded = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(sizeOf));
  Codec::Encode(reencoded, again);
  FUZZ_CHECK(BytesOf(*reencoded) == out);

  CheckValue(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QuietSink sink;
  static vyr::diagnostics::ScopedSink quiet(sink);
  if (size == 0) return 0;
  using vyr::fuzz::RecordKind;
  const auto kind =
      static_cast<RecordKind>(data[0] % static_cast<std::uint8_t>(RecordKind::Count));
  ++data;
  --size;
  switch (kind) {
    case RecordKind::Int: Run<IntCodec>(data, size); break;
    case RecordKind::Byte: Run<ByteCodec>(data, size); break;
    case RecordKind::Bool: Run<BoolCodec>(data, size); break;
    case RecordKind::String: Run<StringCodec>(data, size); break;
    case RecordKind::DateTime: Run<DateTimeCodec>(data, size); break;
    case RecordKind::LogType: Run<LogTypeCodec>(data, size); break;
    case RecordKind::JobAttributes: Run<JobAttributesCodec>(data, size); break;
    case RecordKind::LogMessage: Run<LogMessageCodec>(data, size); break;
    case RecordKind::Count: break;
  }
  return 0;
}
