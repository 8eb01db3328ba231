// Lines of the JSON form that fuzzing found faults with, kept as fixture files
// (fixtures/jsonline): each must be refused with JsonFormatError, or read as an entry that is
// written and read back equal. Anything else that leaves ParseJsonLine ends zorvane-logd's replay.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "build_paths.h"
#include "logjson.h"

namespace paths = vyr::testing::paths;

namespace {

namespace fs = std::filesystem;
using vyr::tools::JsonFormatError;
using vyr::tools::ParseJsonLine;
using vyr::tools::ToJsonLine;

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(JsonLineFindings, EachIsRefusedOrReadBackEqual) {
  const fs::path dir = paths::kJsonlineFindings;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  bool any = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    any = true;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string line = Contents(entry.path());
    try {
      const auto message = ParseJsonLine(line);
      EXPECT_EQ(ParseJsonLine(ToJsonLine(message)), message);
    } catch (const JsonFormatError&) {
      // refused with its reason: the line is skipped
    } catch (const std::exception& e) {
      ADD_FAILURE() << "raised something other than JsonFormatError: " << e.what();
    }
  }
  EXPECT_TRUE(any) << "no fixture in " << dir;
}

}  // namespace
