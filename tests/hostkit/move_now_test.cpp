// wxMoveFileEx without the delay: a move now, refusing an existing target
// unless asked to replace it, and never replacing a folder or a read-only
// file; a failed replacement leaves both files as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/image_builder.h"
#include "fixtures/registry_builder.h"
#include "kelvorn/companion/runtime.h"

namespace kv::test {
namespace {

class MoveNow : public ::testing::Test {
 protected:
  void SetUp() override { image.open(); }

  // No file of the folder is left under a set-aside name.
  bool NothingSetAside(const char* folder) {
    for (const auto& entry : std::filesystem::directory_iterator(image.hostPath(folder))) {
      if (entry.path().filename().string().find(".~") != std::string::npos) return false;
    }
    return true;
  }

  CompanionLibrary wexlund_{"wexlund"};
  decltype(&wxMoveFileEx) move_ = wexlund_.get<decltype(&wxMoveFileEx)>("wxMoveFileEx");
  ImageBuilder image;
};

TEST_F(MoveNow, Cases) {
  struct Case {
    const char* name;
    bool targetExists;
    uint32_t targetAttributes;
    uint32_t flags;
    int32_t result;
  };
  const Case cases[] = {
      {"new name", false, 0, 0, 1},
      {"existing target refused", true, 0, 0, 0},
      {"existing target replaced", true, kAttrHidden, kMoveReplaceExisting, 1},
      {"read-only target kept", true, kAttrReadOnly, kMoveReplaceExisting, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image.file("C:\\DATA\\new.exe", "new");
    std::filesystem::remove(image.hostPath("C:\\DATA\\old.exe"));
    if (c.targetExists) image.file("C:\\DATA\\old.exe", "old", c.targetAttributes);
    EXPECT_EQ(move_("C:\\DATA\\new.exe", "C:\\DATA\\old.exe", c.flags), c.result);
    if (c.result == 1) {
      EXPECT_EQ(image.read("C:\\DATA\\old.exe"), "new");
      EXPECT_FALSE(image.exists("C:\\DATA\\new.exe"));
    } else {
      EXPECT_EQ(image.read("C:\\DATA\\old.exe"), "old");
      EXPECT_EQ(image.read("C:\\DATA\\new.exe"), "new");
    }
    EXPECT_TRUE(NothingSetAside("C:\\DATA"));
    if (c.targetAttributes & kAttrReadOnly) wxSetFileAttributes("C:\\DATA\\old.exe", kAttrNormal);
  }
}

TEST_F(MoveNow, AFolderIsNeverReplaced) {
  image.file("C:\\DATA\\new.exe", "new").directory("C:\\DATA\\old.exe");
  EXPECT_EQ(move_("C:\\DATA\\new.exe", "C:\\DATA\\old.exe", kMoveReplaceExisting), 0);
  EXPECT_EQ(image.read("C:\\DATA\\new.exe"), "new");
  EXPECT_TRUE(std::filesystem::is_directory(image.hostPath("C:\\DATA\\old.exe")));
  EXPECT_EQ(move_("C:\\DATA\\gone.exe", "C:\\DATA\\other.exe", kMoveReplaceExisting), 0);
  EXPECT_EQ(move_("C:\\DATA\\new.exe", nullptr, 0), 0) << "deletion needs the delay";
}

}  // namespace
}  // namespace kv::test
