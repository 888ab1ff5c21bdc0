#include "core/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/outcome_matchers.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

// lstat looks at the entry itself. If a symbolic link were still there, its own mode would be
// reported and not that of the file it points to.
int modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

struct Files : ::testing::Test {
  test::TempDir dir;
  // This and victim are names only; nothing exists under them until a test creates it. Both derive
  // from dir, which must therefore be declared first.
  fs::path path = dir.path() / "cfg.json";
  fs::path victim = dir.path() / "victim";
};

TEST_F(Files, ReplaceFilePutsANewFileInPlaceOfWhateverWasThere) {
  const struct {
    const char* name;
    std::function<void(const Files&)> before;
  } cases[] = {
      {"nothing", [](const Files&) {}},
      {"an old file with another mode", [](const Files& f) { test::writeFile(f.path, "old content", 0666); }},
      {"a link to another file", [](const Files& f) { fs::create_symlink(f.victim, f.path); }},
      {"a link left under the temporary name",
       [](const Files& f) { fs::create_symlink(f.victim, f.path.string() + ".new"); }},
      {"a directory under the temporary name, not empty",
       [](const Files& f) {
         fs::create_directories(f.path.string() + ".new/a/b");
         fs::create_symlink(f.victim, f.path.string() + ".new/a/link");
       }},
  };
  const mode_t umask = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    fs::remove_all(path.string() + ".new");
    test::writeFile(victim, "secret");
    c.before(*this);

    const Outcome<Fd> fd = replaceFile(path, "new content", 0644);

    ASSERT_TRUE(fd);
    EXPECT_TRUE(writeAll(fd->get(), " and more"));
    EXPECT_EQ(test::readFile(path), "new content and more");
    EXPECT_EQ(modeOf(path), 0644) << "neither the umask nor the old file decides the mode";
    EXPECT_EQ(test::readFile(victim), "secret");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path.string() + ".new")));
  }
  ::umask(umask);
}

TEST_F(Files, AFailedWriteLeavesTheOldFile) {
  test::writeFile(path, "old", 0600);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // The text below has 20 bytes, so the write cannot finish within 4. Only the soft limit drops;
  // the hard one stays, which lets even an unprivileged process raise the soft limit again.
  const rlimit small{4, before.rlim_max};
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  const Outcome<Fd> fd = replaceFile(path, "more than four bytes", 0600);

  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  // Checked only after the limit and the signal are restored, since the test's own reports may go
  // to a file too.
  EXPECT_FALSE(fd);
  EXPECT_EQ(test::readFile(path), "old");
  EXPECT_FALSE(fs::exists(path.string() + ".new"));
}

TEST_F(Files, OpenRegularOpensNothingButARegularFile) {
  test::writeFile(victim, "secret");
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a plain
  // open would hang the test instead of failing it.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The target is a good regular file, so a refusal can only be due to the link.
  fs::create_symlink(victim, dir.path() / "link");
  fs::create_directory(dir.path() / "directory");

  // The temporary result lives until the end of the full expression, which keeps the descriptor
  // open while readAll uses it.
  EXPECT_EQ(readAll(openRegular(victim).get()), "secret");
  for (const char* name : {"link", "fifo", "directory", "missing"})
    EXPECT_FALSE(openRegular(dir.path() / name)) << name;
}

struct Change {
  const char* name;
  // Changes the good installation in `dir`: dir/bin (0755) holding dir/bin/engine (0755).
  std::function<void(const fs::path& dir)> change;
  // Why rootOnly fails, with DIR standing for the test's directory; empty when it succeeds.
  std::string problem;
};

TEST(RootOnly, NamesThePartOfThePathAnyoneButRootCouldChange) {
  // The inner lambda copies part and mode, because it runs from the table long after this call has
  // returned.
  auto chmodTo = [](const char* part, mode_t mode) {
    return [=](const fs::path& d) { ::chmod((d / part).c_str(), mode); };
  };
  // lchown changes a link itself, not its target. ASSERT_EQ needs a function returning void and
  // leaves only this lambda when it fails.
  auto chownTo = [](const char* part, uid_t uid) {
    return [=](const fs::path& d) { ASSERT_EQ(::lchown((d / part).c_str(), uid, 0), 0); };
  };
  const Change cases[] = {
      {"a good file", [](const fs::path&) {}, ""},
      {"owner nobody", chownTo("bin/engine", NOBODY), "DIR/bin/engine is owned by uid 65534, not root"},
      {"mode 0777", chmodTo("bin/engine", 0777), "DIR/bin/engine is writable by group or others"},
      {"mode 0775", chmodTo("bin/engine", 0775), "DIR/bin/engine is writable by group or others"},
      {"group-writable parent", chmodTo("bin", 0775), "DIR/bin is writable by group or others"},
      {"parent owned by nobody", chownTo("bin", NOBODY), "DIR/bin is owned by uid 65534, not root"},
      {"root's sticky parent writable by all", chmodTo("bin", 01777), ""},
      {"sticky parent owned by nobody",
       [](const fs::path& d) {
         ::chmod((d / "bin").c_str(), 01777);
         // The same mode passes in the row above with root as owner. The sticky bit keeps others
         // from renaming or removing root's entries, but not the directory's owner, so here the
         // owner decides.
         ASSERT_EQ(::chown((d / "bin").c_str(), NOBODY, 0), 0);
       },
       "DIR/bin is owned by uid 65534, not root"},
      {"symlink to a good file",
       [](const fs::path& d) {
         // The good file stays intact under another name, so the link at the checked path is the
         // only thing wrong.
         fs::rename(d / "bin/engine", d / "bin/real");
         fs::create_symlink(d / "bin/real", d / "bin/engine");
       },
       "DIR/bin/engine is a symbolic link"},
      {"symlinked parent",
       [](const fs::path& d) {
         // The file is still reachable through the link with its good mode and owner; the check
         // must look at the parents themselves, not just at what the path resolves to.
         fs::rename(d / "bin", d / "real");
         fs::create_directory_symlink(d / "real", d / "bin");
       },
       "DIR/bin is a symbolic link"},
      {"a directory in its place",
       [](const fs::path& d) {
         fs::remove(d / "bin/engine");
         fs::create_directory(d / "bin/engine");
       },
       "DIR/bin/engine is not a regular file"},
      {"missing: nothing to run", [](const fs::path& d) { fs::remove(d / "bin/engine"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directory(dir.path() / "bin");
    ::chmod((dir.path() / "bin").c_str(), 0755);
    test::writeFile(dir.path() / "bin/engine", "#!/bin/sh\n", 0755);
    c.change(dir.path());
    std::string expected = c.problem;
    // The directory's name is known only at run time. "DIR/bin is a symbolic link" becomes that
    // name followed by "/bin is a symbolic link"; one replacement is enough, as no row has DIR
    // twice.
    if (const auto at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, dir.str());
    if (expected.empty())
      EXPECT_THAT(rootOnly(dir.str() + "/bin/engine"), test::Succeeds());
    else
      EXPECT_THAT(rootOnly(dir.str() + "/bin/engine"), test::FailsWith(expected));
  }
}

}  // namespace
}  // namespace quillmar
