// Program lookup order, running a child and replacing the running program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// A temporary tree: the test runs in cwd/, with PATH set to p1:p2; sub/ is a directory
// that a name can give.
class ProgramsTest : public ::testing::Test {
 protected:
  // The current directory and PATH belong to the whole process, so both are saved before they are
  // changed and TearDown puts them back for the tests that follow.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"cwd", "p1", "p2", "sub", "p1/sub"}) fs::create_directories(root_ / d);
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
    const char* path = std::getenv("PATH");
    // An unset PATH and an empty one are different states; the flag lets TearDown restore the
    // right one.
    had_path_ = path != nullptr;
    // Copied, because the setenv below may invalidate the pointer getenv gave.
    if (had_path_) old_path_ = path;
    setenv("PATH", ((root_ / "p1").string() + ":" + (root_ / "p2").string()).c_str(), 1);
  }
  void TearDown() override {
    // Leaves the tree before it is removed; otherwise the process would be left in a deleted
    // directory.
    fs::current_path(old_cwd_);
    if (had_path_) {
      setenv("PATH", old_path_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    fs::remove_all(root_);
  }

  // Makes a file (relative to the root) with the given mode, or a directory for mode 0.
  void make(const std::string& rel, mode_t mode, const std::string& content = "#!/bin/sh\n") {
    const fs::path p = root_ / rel;
    if (mode == 0) {
      fs::create_directories(p);
      return;
    }
    // The unnamed stream closes here, before anything runs the file: Linux refuses to execute a
    // file that is open for writing (ETXTBSY).
    std::ofstream(p) << content;
    // Set explicitly, since the mode of a newly created file is cut by the umask and has no
    // execute bits.
    chmod(p.c_str(), mode);
  }
  // Empties every directory of the tree (the test's current directory stays).
  void clear_tree() {
    for (const char* d : {"cwd", "p1", "p2", "sub"}) {
      for (const auto& entry : fs::directory_iterator(root_ / d)) fs::remove_all(entry.path());
    }
    // Emptying p1 took its sub directory away too, and a case puts a file there.
    fs::create_directories(root_ / "p1/sub");
  }
  // The argument-recording program of the end-to-end tests copied to a path relative to the root.
  void install_recorder(const std::string& rel) {
    fs::copy_file(ARGS_RECORDER, root_ / rel, fs::copy_options::overwrite_existing);
    chmod((root_ / rel).c_str(), 0755);
  }
  // What it recorded: the argument count, then each argument on its own line.
  std::string recorded() {
    // The recorder writes args.txt into its current directory, which it inherits from the test:
    // cwd/.
    std::ifstream in(root_ / "cwd" / "args.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What find_program returns, with the root replaced by "@/" for readable expectations.
  std::string found(const std::string& name) {
    std::string p = platform::find_program(name);
    const std::string r = root_.string() + "/";
    // Only a result under the root is rewritten. One found through the current directory stays
    // relative, such as ./NEXT, and an empty one stays empty.
    if (p.compare(0, r.size(), r) == 0) p = "@/" + p.substr(r.size());
    return p;
  }

  fs::path root_;
  fs::path old_cwd_;
  std::string old_path_;
  bool had_path_ = false;
};

struct LookupCase {
  const char* what;
  std::vector<std::pair<const char*, mode_t>> files;  // relative to the root; mode 0: directory
  const char* name;
  const char* expected;  // "" for not found
};

TEST_F(ProgramsTest, LookupOrder) {
  // Each row pits a file that must win against one that must lose, or leaves only files that must
  // not be found. For QVSEEK.EXE with cwd/qvseek and p2/QVSEEK.EXE, the DOS name in the last PATH
  // directory still beats the lower-case name in the first place searched, so the Linux name is
  // tried only after a full pass over all directories.
  const LookupCase cases[] = {
      {"plain name before .COM", {{"cwd/NEXT", 0755}, {"cwd/NEXT.COM", 0755}}, "NEXT", "./NEXT"},
      {".COM before .EXE", {{"cwd/NEXT.COM", 0755}, {"cwd/NEXT.EXE", 0755}}, "NEXT", "./NEXT.COM"},
      {"current directory before PATH",
       {{"cwd/NEXT.EXE", 0755}, {"p1/NEXT", 0755}},
       "NEXT",
       "./NEXT.EXE"},
      {"PATH in its order", {{"p2/NEXT", 0755}, {"p1/NEXT.EXE", 0755}}, "NEXT", "@/p1/NEXT.EXE"},
      {"later PATH directory", {{"p2/NEXT", 0755}}, "NEXT", "@/p2/NEXT"},
      {"name with extension gets nothing appended", {{"cwd/RUN.SH.COM", 0755}}, "RUN.SH", ""},
      {"name with extension found as is", {{"p1/RUN.SH", 0755}}, "RUN.SH", "@/p1/RUN.SH"},
      {"not executable is skipped", {{"cwd/NEXT", 0644}, {"p1/NEXT", 0755}}, "NEXT", "@/p1/NEXT"},
      {"directory is skipped", {{"cwd/NEXT", 0}, {"p2/NEXT", 0755}}, "NEXT", "@/p2/NEXT"},
      {"directory the name gives", {{"sub/NEXT.EXE", 0755}}, "../sub/NEXT", "../sub/NEXT.EXE"},
      {"a name with a directory is not searched along PATH",
       {{"p1/sub/NEXT", 0755}},
       "sub/NEXT",
       ""},
      {"QVSEEK.EXE under its Linux name", {{"p2/qvseek", 0755}}, "QVSEEK.EXE", "@/p2/qvseek"},
      {"the DOS names first, in every directory",
       {{"cwd/qvseek", 0755}, {"p2/QVSEEK.EXE", 0755}},
       "QVSEEK.EXE",
       "@/p2/QVSEEK.EXE"},
      {"Linux name of a .COM", {{"p1/next", 0755}}, "Next.com", "@/p1/next"},
      {"Linux name of a name without extension", {{"cwd/next", 0755}}, "NEXT", "./next"},
      {"no Linux name for a name with a directory", {{"sub/next", 0755}}, "../sub/NEXT", ""},
      {"nowhere", {}, "NEXT", ""},
      {"empty name", {{"cwd/NEXT", 0755}}, "", ""},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    clear_tree();
    for (const auto& [rel, mode] : c.files) make(rel, mode);
    // Cleared so that an ENOENT left by an earlier case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(found(c.name), c.expected);
    // errno is checked only when nothing is found; a successful lookup may leave any value there.
    if (*c.expected == '\0') {
      EXPECT_EQ(errno, ENOENT);
    }
  }
}

TEST_F(ProgramsTest, ExistingNameIgnoresLetterCase) {
  struct Case {
    const char* what;
    std::vector<const char*> files;  // in cwd/
    const char* name;
    const char* expected;
  };
  // With no match the name comes back as it was given, so a caller can go on to create that file.
  // Byte order puts Base.X11 before base.x11, as B is 0x42 and b is 0x62. In the row above ASCII,
  // 0x9c and 0xbc differ by 0x20 just as ASCII cases do, so folding by that bit alone would
  // wrongly match them.
  const Case cases[] = {
      {"exact name", {"BASE.X11"}, "BASE.X11", "BASE.X11"},
      {"lower case on disk", {"base.x11"}, "base.X11", "base.x11"},
      {"mixed case on disk", {"Base.X11"}, "BASE.x11", "Base.X11"},
      {"the exact name wins", {"base.x11", "BASE.X11"}, "BASE.X11", "BASE.X11"},
      {"of several others, the first in byte order",
       {"base.x11", "Base.X11"},
       "BASE.X11",
       "Base.X11"},
      {"the directory part is kept", {"base.log"}, "../cwd/BASE.LOG", "../cwd/base.log"},
      {"only letters fold", {"BASE_X11"}, "BASE.X11", "BASE.X11"},
      {"bytes above ASCII must be equal", {"B\xc3\x9cRO"}, "B\xc3\xbcRO", "B\xc3\xbcRO"},
      {"no match", {"OTHER.X11"}, "BASE.X11", "BASE.X11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_tree();
    for (const char* f : c.files) make(std::string("cwd/") + f, 0644);
    EXPECT_EQ(platform::existing_name(c.name), c.expected);
  }
}

// Without PATH the executable in p1 is out of reach, but the current directory is still searched.
TEST_F(ProgramsTest, LookupWithoutPath) {
  make("p1/NEXT", 0755);
  unsetenv("PATH");
  EXPECT_EQ(found("NEXT"), "");
  make("cwd/NEXT", 0755);
  EXPECT_EQ(found("NEXT"), "./NEXT");
}

TEST_F(ProgramsTest, RunChildPassesExactlyTheArgumentsAndWaits) {
  install_recorder("p1/QVSEEK.EXE");
  EXPECT_EQ(platform::run_child("QVSEEK", {"?", "C:\\LOGS\\BASE.LOG", "two words"}), 0);
  // The count leaves out the program's own name. "two words" stays on one line, so no shell has
  // split it, and the file can be read at once because run_child returns after the child has
  // ended.
  EXPECT_EQ(recorded(), "3\n?\nC:\\LOGS\\BASE.LOG\ntwo words\n");
}

TEST_F(ProgramsTest, RunChildIgnoresTheExitStatus) {
  make("cwd/FAILS", 0755, "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(platform::run_child("FAILS", {"?"}), 0);
}

// The result is an errno value. A missing program and a script whose interpreter is missing both
// give ENOENT, the second although the script itself is found; an executable file of unknown
// format gives ENOEXEC and is not handed to a shell.
TEST_F(ProgramsTest, RunChildFailures) {
  EXPECT_EQ(platform::run_child("QVSEEK.EXE", {"?", "BASE.LOG"}), ENOENT);
  make("cwd/GARBAGE", 0755, "not a program\n");
  EXPECT_EQ(platform::run_child("GARBAGE", {"?"}), ENOEXEC);
  make("cwd/NOSHELL", 0755, "#!/nonexistent/interpreter\n");
  EXPECT_EQ(platform::run_child("NOSHELL", {"?"}), ENOENT);
}

TEST_F(ProgramsTest, ReplaceProgramRunsTheFoundProgramWithTheArguments) {
  install_recorder("cwd/NEXT.EXE");
  // A successful replacement never returns, so it happens in a forked child and the test reads the
  // outcome from the exit status.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int error = platform::replace_program("NEXT", {"?", "logs/BASE.LOG"});
    // Reached only on failure: ENOENT, which is 2, would show as status 102, apart from the
    // recorder's 0. _exit keeps the child from running the test program's exit handlers and
    // flushing its buffers a second time.
    _exit(100 + error);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(recorded(), "2\n?\nlogs/BASE.LOG\n");
}

// Runs in the test process itself, which works only because both calls fail; a program that
// started would take the place of the test run.
TEST_F(ProgramsTest, ReplaceProgramReturnsTheErrorWhenItCannotStart) {
  EXPECT_EQ(platform::replace_program("NEXT", {"?", "BASE.LOG"}), ENOENT);
  make("cwd/NEXT", 0755, "garbage\n");
  EXPECT_EQ(platform::replace_program("NEXT", {"?", "BASE.LOG"}), ENOEXEC);
}

TEST(FreeMemoryTest, ReportsSomeMemory) {
  EXPECT_GT(platform::free_memory(), 0u);
}

}  // namespace
