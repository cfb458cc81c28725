// Unpacking release archives and swapping them into the install folder.
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "support.hpp"
#include "updater/archive.hpp"
#include "updater/install.hpp"

namespace tarnwell_lib::updater {
namespace {

namespace fs = std::filesystem;
using updater_test::Entry;
using updater_test::read_file;
using updater_test::snapshot;
using updater_test::TempDir;
using updater_test::write_file;

TEST(Unpack, TakesFilesAndFoldersWithTheirExecutableBit) {
  TempDir t;
  write_file(t.path() / "a.tar.gz", updater_test::tar_gz({
                                      {Entry::Dir, "./", "", 0755},
                                      {Entry::File, "./tarnwell", "#!/bin/sh\n", 0775},
                                      {Entry::Dir, "share/", "", 0700},
                                      {Entry::File, "share/tarnwell/web/index.html", "<html>", 0600},
                                      {Entry::File, "empty", "", 0644},
                                  }));
  fs::create_directory(t.path() / "root");
  auto r = unpack_archive(t.path() / "a.tar.gz", t.path() / "root");
  ASSERT_TRUE(r.ok()) << r.error();
  auto s = snapshot(t.path() / "root");
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(read_file(t.path() / "root/tarnwell"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(t.path() / "root/tarnwell").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(t.path() / "root/share/tarnwell/web/index.html").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(t.path() / "root/share").permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(t.path() / "root/empty"), "");
}

struct BadArchive {
  const char* name;
  std::vector<Entry> entries;
  const char* error;
};
std::ostream& operator<<(std::ostream& os, const BadArchive& c) { return os << c.name; }

class UnpackRefuses : public ::testing::TestWithParam<BadArchive> {};

TEST_P(UnpackRefuses, AndWritesNothingOutsideItsFolder) {
  TempDir t;
  write_file(t.path() / "a.tar.gz", updater_test::tar_gz(GetParam().entries));
  fs::create_directory(t.path() / "root");
  auto before = snapshot(t.path());
  auto r = unpack_archive(t.path() / "a.tar.gz", t.path() / "root");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().error);
  auto after = snapshot(t.path());
  for (auto it = after.begin(); it != after.end();) it = it->first.starts_with("root/") ? after.erase(it) : std::next(it);
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnpackRefuses,
    ::testing::Values(
        BadArchive{"parent", {{Entry::File, "../evil", "x"}}, "invalid release archive: the entry \"../evil\" leaves the install folder"},
        BadArchive{"parent_inside", {{Entry::File, "share/../../evil", "x"}},
                   "invalid release archive: the entry \"share/../../evil\" leaves the install folder"},
        BadArchive{"absolute", {{Entry::File, "/tmp/evil", "x"}}, "invalid release archive: the entry \"/tmp/evil\" has an absolute name"},
        BadArchive{"symlink", {{Entry::Symlink, "tarnwell", "/bin/sh"}}, "invalid release archive: the entry \"tarnwell\" is a link"},
        BadArchive{"hardlink", {{Entry::File, "a", "x"}, {Entry::Hardlink, "tarnwell", "a"}},
                   "invalid release archive: the entry \"tarnwell\" is a link"},
        BadArchive{"fifo", {{Entry::Fifo, "pipe", "", 0644}}, "invalid release archive: the entry \"pipe\" is neither a file nor a folder"},
        BadArchive{"twice", {{Entry::File, "tarnwell", "a", 0755}, {Entry::File, "./tarnwell", "b", 0755}},
                   "invalid release archive: the entry \"./tarnwell\" comes twice"},
        BadArchive{"file_then_folder_inside_it", {{Entry::File, "share", "x"}, {Entry::File, "share/x", "y"}},
                   "invalid release archive: the entry \"share/x\" is inside a file"},
        BadArchive{"reserved_name", {{Entry::File, ".update-abc/x", "y"}},
                   "invalid release archive: the entry \".update-abc/x\" uses a reserved name"},
        BadArchive{"only_folders", {{Entry::Dir, "share/", "", 0755}}, "invalid release archive: it holds no files"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unpack, GarbageIsNotAnArchive) {
  TempDir t;
  write_file(t.path() / "a.tar.gz", std::string("\x1f\x8b not really gzip", 18));
  fs::create_directory(t.path() / "root");
  auto r = unpack_archive(t.path() / "a.tar.gz", t.path() / "root");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("invalid release archive: ")) << r.error();
}

TEST(ReleaseRoot, NeedsTheExecutable) {
  TempDir t;
  write_file(t.path() / "tarnwell", "x", fs::perms(0644));
  EXPECT_EQ(check_release_root(t.path(), "tarnwell").error(), "invalid release archive: it has no executable named tarnwell");
  fs::permissions(t.path() / "tarnwell", fs::perms(0755));
  EXPECT_TRUE(check_release_root(t.path(), "tarnwell").ok());
  EXPECT_FALSE(check_release_root(t.path(), "other").ok());
}

// An install folder with an old release and a downloaded model, and an unpacked new release.
struct Fixture {
  TempDir t;
  fs::path install = t.path() / "app", root = t.path() / "work/root", aside = t.path() / "work/aside";
  Fixture() {
    write_file(install / "tarnwell", "old program", fs::perms(0755));
    write_file(install / "presence_detector", "old detector", fs::perms(0755));
    write_file(install / "share/tarnwell/web/index.html", "old page");
    write_file(install / "share/tarnwell/web/old-only.js", "old script");
    write_file(install / "models/tiny/tiny.gguf", "downloaded model");
    write_file(root / "tarnwell", "new program", fs::perms(0755));
    write_file(root / "presence_detector", "new detector", fs::perms(0755));
    write_file(root / "share/tarnwell/web/index.html", "new page");
    write_file(root / "README", "new file");
    fs::create_directories(aside);
  }
};

TEST(Swap, ReplacesTheReleaseEntriesAndKeepsTheRest) {
  Fixture f;
  // A running program keeps its open file: the old executable's bytes stay readable.
  int old_exe = ::open((f.install / "tarnwell").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_exe, 0);
  const std::string new_inode = snapshot(f.root)["tarnwell"];

  std::vector<std::string> order;
  RenameFn recording = [&](const fs::path& from, const fs::path& to, unsigned flags) {
    order.push_back(to.filename().string());
    return system_rename()(from, to, flags);
  };
  auto r = swap_into(f.root, f.aside, f.install, "tarnwell", recording);
  ASSERT_TRUE(r.ok()) << r.error();

  EXPECT_EQ(read_file(f.install / "tarnwell"), "new program");
  EXPECT_EQ(snapshot(f.install)["tarnwell"], new_inode) << "the new file was moved in, not copied over the old one";
  EXPECT_EQ(read_file(f.install / "presence_detector"), "new detector");
  EXPECT_EQ(read_file(f.install / "share/tarnwell/web/index.html"), "new page");
  EXPECT_FALSE(fs::exists(f.install / "share/tarnwell/web/old-only.js")) << "a folder of the release is replaced whole";
  EXPECT_EQ(read_file(f.install / "README"), "new file");
  EXPECT_EQ(read_file(f.install / "models/tiny/tiny.gguf"), "downloaded model");
  EXPECT_EQ(order, (std::vector<std::string>{"README", "presence_detector", "share", "tarnwell"})) << "the executable comes last";

  char buf[32] = {};
  ASSERT_EQ(::pread(old_exe, buf, sizeof buf, 0), 11);
  EXPECT_STREQ(buf, "old program");
  ::close(old_exe);
  // The old entries are in the work folder, to be removed by the caller.
  EXPECT_EQ(read_file(f.root / "tarnwell"), "old program");
  EXPECT_EQ(read_file(f.root / "share/tarnwell/web/old-only.js"), "old script");
}

struct Failure {
  const char* name;
  int fail_at;        // the rename call (1-based) that fails
  bool no_exchange;   // the file system refuses RENAME_EXCHANGE (EINVAL)
};
std::ostream& operator<<(std::ostream& os, const Failure& c) { return os << c.name; }

class SwapFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(SwapFailure, LeavesTheInstallFolderAsItWas) {
  Fixture f;
  const auto before = snapshot(f.install);
  int calls = 0;
  RenameFn failing = [&](const fs::path& from, const fs::path& to, unsigned flags) {
    if (GetParam().no_exchange && (flags & RENAME_EXCHANGE)) return EINVAL;
    if (++calls == GetParam().fail_at) return EIO;
    return system_rename()(from, to, flags);
  };
  auto r = swap_into(f.root, f.aside, f.install, "tarnwell", failing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("could not install " + f.install.string() + "/")) << r.error();
  EXPECT_NE(r.error().find("Input/output error (os error 5)"), std::string::npos) << r.error();
  EXPECT_EQ(snapshot(f.install), before);
}

INSTANTIATE_TEST_SUITE_P(Table, SwapFailure,
                         ::testing::Values(Failure{"first_step", 1, false}, Failure{"new_entry_placed_then_failure", 2, false},
                                           Failure{"executable_last", 4, false}, Failure{"moving_aside", 1, true},
                                           Failure{"moving_in_after_moving_aside", 2, true}, Failure{"late_without_exchange", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Swap, WorksWhereTheFileSystemCannotExchange) {
  Fixture f;
  RenameFn no_exchange = [](const fs::path& from, const fs::path& to, unsigned flags) {
    if (flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) return EINVAL;
    return system_rename()(from, to, flags);
  };
  auto r = swap_into(f.root, f.aside, f.install, "tarnwell", no_exchange);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(f.install / "tarnwell"), "new program");
  EXPECT_EQ(read_file(f.install / "share/tarnwell/web/index.html"), "new page");
  EXPECT_EQ(read_file(f.install / "models/tiny/tiny.gguf"), "downloaded model");
  EXPECT_EQ(read_file(f.aside / "tarnwell"), "old program");
}

}  // namespace
}  // namespace tarnwell_lib::updater
