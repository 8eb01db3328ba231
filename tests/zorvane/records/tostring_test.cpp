// The ToString family, and the independence of every text form from the global locale.
#include <gtest/gtest.h>

#include <climits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

#include "samples.h"
#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/tostring.h"

namespace {

using namespace vyr::iface::zorvane;
using namespace std::string_literals;

TEST(ToString, BasicTypes) {
  // An unsigned char converts as a character, not as a number: 65 gives "A", not "65".
  EXPECT_EQ(ToString<unsigned char>(65), "A");
  // The result is one zero byte, not an empty text; the s suffix keeps that byte in the expected
  // value.
  EXPECT_EQ(ToString<unsigned char>(0), "\0"s);
  EXPECT_EQ(ToString<unsigned char>(200), "\xc8");
  EXPECT_EQ(ToString<bool>(true), "1");
  EXPECT_EQ(ToString<bool>(false), "0");
  // The smallest values have no positive counterpart in their type, so a conversion that negated
  // first would overflow.
  EXPECT_EQ(ToString<int>(INT_MIN), "-2147483648");
  EXPECT_EQ(ToString<int>(0), "0");
  EXPECT_EQ(ToString<long long>(LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(ToString<long long>(9876543210LL), "9876543210");
  EXPECT_EQ(ToString<std::string>(""), "");
  EXPECT_EQ(ToString<std::string>("a\0b"s), "a\0b"s);
}

TEST(ToString, DoublesInTheDefaultForm) {
  // The default form has six significant digits: 123456 still fits, 1234567 is rounded to
  // 1.23457e+06. The exponent form starts at 1e6 and below 0.0001, so the neighbours on both sides
  // of each border are listed.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},       {100, "100"},        {1e6, "1e+06"},     {123456, "123456"},
      {1234567, "1.23457e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5, "-2.5"},
      {1.0 / 3, "0.333333"}, {0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToString<double>(c.value), c.text);
  }
}

std::string AddressText(const void* p) {
  std::ostringstream s;
  // The expected text must not follow the global locale, because the test with the grouping locale
  // calls this too.
  s.imbue(std::locale::classic());
  s << p;
  return s.str();
}

TEST(ToString, SharedReferencesGiveTheAddress) {
  // The conversions only read the address a reference holds, so a reference that aliases some
  // other object stands in for one of a real service, client or aggregate.
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of `owner` but stores the given address, so the int
  // is what gets deleted, and no IZorvane is ever touched.
  const std::shared_ptr<IZorvane> service(owner, reinterpret_cast<IZorvane*>(owner.get()));
  const std::shared_ptr<IZorvane> sameService = service;
  const std::shared_ptr<IMonitorClient> client(owner,
                                               reinterpret_cast<IMonitorClient*>(owner.get() + 1));
  const std::shared_ptr<InterfaceBrokers> brokers(
      owner, reinterpret_cast<InterfaceBrokers*>(owner.get() + 2));

  EXPECT_EQ(ToString(service), AddressText(owner.get()));
  // A copied reference holds the same address and so gives the same text.
  EXPECT_EQ(ToString(sameService), ToString(service));
  EXPECT_EQ(ToString(client), AddressText(owner.get() + 1));
  EXPECT_EQ(ToString(brokers), AddressText(owner.get() + 2));
  EXPECT_NE(ToString(client), ToString(service));

  // Empty references convert as well and give whatever the platform prints for a null pointer.
  EXPECT_EQ(ToString(std::shared_ptr<IZorvane>()), AddressText(nullptr));
  EXPECT_EQ(ToString(std::shared_ptr<IMonitorClient>()), AddressText(nullptr));
  EXPECT_EQ(ToString(std::shared_ptr<InterfaceBrokers>()), AddressText(nullptr));
}

TEST(ToString, RecordsAndLogTypeGiveTheirOwnText) {
  EXPECT_EQ(ToString(vyr::testing::FullJobAttributes()), vyr::testing::kFullJobAttributesText);
  EXPECT_EQ(ToString(JobAttributes()), vyr::testing::kDefaultJobAttributesText);
  EXPECT_EQ(ToString(vyr::testing::FullLogMessage()), vyr::testing::kFullLogMessageText);
  EXPECT_EQ(ToString(LogMessage()), vyr::testing::kDefaultLogMessageText);
  EXPECT_EQ(ToString<LogType>(static_cast<LogType>(5)), "LOGTYPE_EVENT");
  // 5 is the last named value and 6 the first without a name.
  EXPECT_EQ(ToString<LogType>(static_cast<LogType>(6)), "unknown LogType");
}

// Groups digits by three with a comma and writes a comma as the decimal point, as some
// locales do.
class GroupingPunct : public std::numpunct<char> {
 protected:
  char do_thousands_sep() const override { return ','; }
  char do_decimal_point() const override { return ','; }
  // The character with the value 3 is the group size; the digit "3" would mean groups of 51.
  std::string do_grouping() const override { return "\3"; }
  std::string do_truename() const override { return "yes"; }
};

// Installs a global locale that groups digits for each test, and puts the previous one back.
class GlobalLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The locale takes ownership of the new facet and deletes it with its last user. global()
    // returns the locale it replaces, which TearDown needs.
    previous_ = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    std::ostringstream probe;
    probe << 1000 << ' ' << 0.5;
    // Without this probe the tests could pass simply because the grouping never took effect. A
    // failure here skips the test body, but TearDown still runs.
    ASSERT_EQ(probe.str(), "1,000 0,5");  // a stream made now does group
  }
  // The global locale belongs to the whole process, so leaving it changed would affect the tests
  // that run later.
  void TearDown() override { std::locale::global(previous_); }

 private:
  std::locale previous_;
};

TEST_F(GlobalLocaleTest, TextFormsStayInTheClassicForm) {
  // A stream that kept the global locale would give "1,234,567" here, and "1000,5" for the double
  // below.
  EXPECT_EQ(ToString<int>(1234567), "1234567");
  EXPECT_EQ(ToString<long long>(-9876543210LL), "-9876543210");
  EXPECT_EQ(ToString<double>(1000.5), "1000.5");
  EXPECT_EQ(ToString<double>(1234567), "1.23457e+06");
  EXPECT_EQ(ToString<bool>(true), "1");

  const JobAttributes attributes = vyr::testing::FullJobAttributes();
  // The only number of the sample with more than three digits, and so the one that grouping would
  // turn into "1,000".
  EXPECT_NE(attributes.toString().find("; media_cyclicity=1000;"), std::string::npos);
  EXPECT_EQ(attributes.toString(), vyr::testing::kFullJobAttributesText);
  EXPECT_EQ(vyr::testing::FullLogMessage().toString(), vyr::testing::kFullLogMessageText);
  EXPECT_EQ(ToString(vyr::testing::FullLogMessage()), vyr::testing::kFullLogMessageText);

  auto owner = std::make_shared<int>(0);
  const std::shared_ptr<IZorvane> service(owner, reinterpret_cast<IZorvane*>(owner.get()));
  // Addresses are written through a number format too, so they are checked under this locale as
  // well.
  EXPECT_EQ(ToString(service), AddressText(owner.get()));
}

}  // namespace
