/*
 * Checks the registry store kept in a single file: how key paths and value names are matched, the
 * modes of what it creates on disk, and writing from two processes at once. Each test opens its
 * hive in a temporary folder of its own.
 */
#include "platform/registry_hive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "test_support.h"

namespace kavro {
namespace {

TEST(RegistryHive, KeysAndNamesIgnoreCaseAndParentsAreCreated) {
  test::TempDir dir;
  auto hive = RegistryHive::Open((dir / "r.db").string());
  hive->CreateKey("\\SYSTEM\\CurrentControlSet\\Services\\Foo");
  EXPECT_TRUE(hive->KeyExists("system\\currentcontrolset"));
  // Paths match with or without a leading or trailing backslash.
  EXPECT_TRUE(hive->KeyExists("SYSTEM\\CURRENTCONTROLSET\\SERVICES\\foo\\"));
  EXPECT_FALSE(hive->KeyExists("SYSTEM\\Other"));

  hive->SetValue("system\\currentcontrolset\\services\\FOO", "Punch-File", RegValue::String("a"));
  hive->SetValue("SYSTEM\\CurrentControlSet\\Services\\Foo", "punch-file", RegValue::String("b"));
  auto values = hive->Values("SYSTEM\\CurrentControlSet\\Services\\Foo");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "Punch-File");  // the first spelling stays, as in the registry
  EXPECT_EQ(values[0].second.AsString(), "b");
  EXPECT_EQ(hive->SubKeys("SYSTEM\\CurrentControlSet\\Services"), std::vector<std::string>{"Foo"});

  EXPECT_TRUE(hive->DeleteKey("SYSTEM\\CurrentControlSet\\Services\\foo"));
  // Deleting a key takes its values with it but leaves its parent.
  EXPECT_FALSE(hive->GetValue("SYSTEM\\CurrentControlSet\\Services\\Foo", "punch-file"));
  EXPECT_TRUE(hive->KeyExists("SYSTEM\\CurrentControlSet\\Services"));
}

TEST(RegistryHive, CreatesFolder0700AndFile0600) {
  test::TempDir dir;
  const auto file = dir / "sub" / "registry.db";
  auto hive = RegistryHive::Open(file.string());
  hive->SetValue("K", "v", RegValue::Dword(-7));
  EXPECT_EQ(hive->GetValue("k", "V")->AsDword(), -7);
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two processes hammer the same hive: every write lands and no "locked" error reaches a caller.
TEST(RegistryHive, TwoProcessesWriteAndReadAtOnce) {
  test::TempDir dir;
  const std::string file = (dir / "r.db").string();
  RegistryHive::Open(file)->CreateKey("K");
  constexpr int kWrites = 1500;
  // Opens the hive itself, so each process does so after the fork. The numbered names differ per
  // process, while both write to "shared".
  auto work = [&](const char* who) {
    auto hive = RegistryHive::Open(file);
    for (int i = 0; i < kWrites; ++i) {
      hive->SetValue("K", std::string(who) + std::to_string(i), RegValue::Dword(i));
      hive->SetValue("K", "shared", RegValue::String(who));
      (void)hive->GetValue("K", "shared");
    }
  };
  const pid_t child = ::fork();
  // The child leaves through _exit, so it neither goes on to the other tests nor runs the
  // destructor of dir while the parent is using the folder.
  if (child == 0) {
    try {
      work("child");
      ::_exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      ::_exit(1);
    }
  }
  EXPECT_NO_THROW(work("parent"));
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto values = RegistryHive::Open(file)->Values("K");
  // 1500 names from each process and the one shared name make 3001; a lost numbered write would
  // lower the count.
  EXPECT_EQ(values.size(), 2u * kWrites + 1);
}

}  // namespace
}  // namespace kavro
