// Start-up of the re-indexer: command line, screen texts, the checks and their boxes, and
// the way the program ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "engine/records/file_io.h"
#include "engine/table/table.h"
#include "errors/parting_words.h"
#include "qvrekey/rekey.h"
#include "tests/engine/engine_fixture.h"
#include "tests/qvrekey/rekey_fixture.h"
#include "tests/support/command_words.h"
#include "tests/support/quit_double.h"

namespace qvrekey {

namespace fs = std::filesystem;

namespace {

using StartupTest = RekeyTest;

// Names of the index files in the current directory.
std::vector<std::string> index_files() {
  // Finds entries by the .X in their names, whatever their type, so a FIFO named like an index and
  // a leftover replacement file are listed too. The order is that of the directory and not sorted.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    if (name.find(".X") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Without a base name the program returns 1 by itself and does not go through quit_program, so
// ended stays false.
TEST_F(StartupTest, NoArgumentPrintsTheUsageAndTouchesNothing) {
  testing::internal::CaptureStdout();
  const Result r = run({});
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "\n\nInvocation of QVREKEY.EXE is invalid...\n   Invoke as: QVREKEY <base file name>\n\n");
  EXPECT_FALSE(r.ended);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(tw::active()) << "the screen is not started";
  EXPECT_TRUE(fs::is_empty(".")) << "no file created";
}

// --help, -h and --version as first word are answered on standard output with status 0
// and nothing else; every other first word, these look-alikes included, is a base file name.
TEST_F(StartupTest, HelpAndVersionWordsAreAnsweredAndOthersAreBaseNames) {
  for (const CommandWordCase& c : command_word_cases("qvrekey")) {
    SCOPED_TRACE(testing::Message() << c.args[0] << " (" << c.args.size() << " words)");
    restart();
    testing::internal::CaptureStdout();
    const Result r = run(c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    // A case with expected output is a command word; one with an empty output must be taken as a
    // base file name. As no such file exists, reaching the missing-file box proves that the word
    // was used as a name.
    if (!c.output.empty()) {
      EXPECT_FALSE(r.ended);
      EXPECT_EQ(r.status, 0);
      // Compares only the beginning, so the output may go on after the expected text.
      EXPECT_EQ(out.rfind(c.output, 0), 0u) << out;
      EXPECT_FALSE(tw::active()) << "the screen is not started";
      EXPECT_STREQ(base_name, "");
    } else {
      EXPECT_TRUE(r.ended) << "the missing base file ends the program";
      EXPECT_EQ(out, "");
      EXPECT_EQ(shown(16, 10, 60), " The specified base file does not exist, execution aborting ");
      EXPECT_STREQ(base_name, c.args[0].c_str());
    }
    EXPECT_TRUE(fs::is_empty(".")) << "no file created";
  }
}

// The limit is 255 characters for both names. 256 is refused and exactly 255 is accepted, while a
// third word of 300 does not matter because it is not stored.
TEST_F(StartupTest, OverLongArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;  // nullptr: accepted
  };
  const std::string longest(255, 'B');
  const Case cases[] = {
      {{longest + "B"}, "\n   The base file name may have at most 255 characters.\n\n"},
      {{"BASE.LOG", std::string(256, 'N')},
       "\n   The next program's name may have at most 255 characters.\n\n"},
      {{longest, std::string(255, 'N')}, nullptr},
      {{"BASE.LOG", "NEXT", std::string(300, 'X')}, nullptr},  // extra words are ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0].size());
    restart();
    testing::internal::CaptureStdout();
    const Result r = run(c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    // A refusal prints to standard output and returns 1. An accepted command line gets as far as
    // the check for the base file, which is missing in this empty directory.
    if (c.reason) {
      EXPECT_FALSE(r.ended);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(out, std::string("\n\nInvocation of QVREKEY.EXE is invalid...") + c.reason);
    } else {
      EXPECT_TRUE(r.ended) << "accepted: the missing base file ends the program";
    }
  }
}

// arg_count includes the program name, so two words give 3 and three words give 4. base_name keeps
// the directory part here, although the title line shows only the file name.
TEST_F(StartupTest, ArgumentsAreSavedAsTyped) {
  keys().push_key('k');
  run({"C:\\LOGS\\BASE.LOG", "NEXT"});
  EXPECT_EQ(arg_count, 3);
  EXPECT_STREQ(base_name, "C:\\LOGS\\BASE.LOG");
  EXPECT_STREQ(next_program, "NEXT");
  restart();
  keys().push_key('k');
  run({"BASE.LOG", "NEXT", "MORE"});
  EXPECT_EQ(arg_count, 4);
  EXPECT_STREQ(next_program, "") << "kept only with exactly two arguments";
}

// The pieces of row 0 join without a gap: 10 + 32 + 13 + 10 + 1 + 8 + 6 = 80 columns. In row 24 it
// is 70 + 10. Blanks are compared too, because their attribute makes up the coloured bar.
TEST_F(StartupTest, ScreenTexts) {
  write_history(1, 1, 1);
  // The base file is given with a directory, but the history was written to the current directory
  // under its bare name. The run can succeed only if that part is dropped.
  const Result r = run({"C:\\LOGS\\BASE.LOG"});
  ASSERT_TRUE(r.ended);
  const ScreenText texts[] = {
      {0, 0, 0x4F, std::string(10, ' ')},
      {0, 10, 0x4F, "Re-Index All VANTARELL LOG Files"},
      {0, 42, 0x4F, std::string(13, ' ')},
      {0, 55, 0x47, "Base File:"},
      {0, 65, 0x4F, " "},
      {0, 66, 0x4E, "BASE.LOG"},
      {0, 74, 0x4F, std::string(6, ' ')},
      {24, 0, 0x4F, std::string(70, ' ')},
      {24, 70, 0x4F, "[ESC]=Quit"},
      // The count field (15 blanks from column 40) covers the label's colon once a table starts.
      {15, 27, 0x1E, "Total Indexed"},
      {1, 0, 0x1E, std::string(80, ' ')},
      {23, 0, 0x1E, std::string(80, ' ')},
  };
  expect_screen(texts);
}

// The name has 30 characters and starts at column 66, which leaves room for 14 of them up to
// column 79, the last one being N.
TEST_F(StartupTest, MissingBaseFileBoxThenClearedScreen) {
  keys().push_pause();
  keys().push_key('k');
  const Result r = run({"C:\\LOGS\\ABCDEFGHIJKLMNOPQRSTUVWXYZ.LOG"});
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(quit_calls, 1);
  EXPECT_EQ(screen->keys_left(), 0);
  EXPECT_EQ(shown(16, 10, 60), " The specified base file does not exist, execution aborting ");
  EXPECT_EQ(shown(17, 35, 11), "Press a key");
  EXPECT_EQ(shown(0, 66, 14), "ABCDEFGHIJKLMN") << "the name is cut at column 79";
  EXPECT_EQ(shown_attr(0, 79), 0x4E);
  EXPECT_EQ(shown(1, 0, 1), " ") << "nothing wraps";
  // The same row is read in two ways. shown() still has the picture from while the box waited,
  // with the name in it, and tw::screen_text has the contents after the clear that follows the
  // key.
  EXPECT_EQ(tw::screen_text(0, 0, 80), std::string(80, ' ')) << "screen cleared";
  EXPECT_EQ(tw::screen_attr(0, 0), 0x07);
  EXPECT_TRUE(tw::screen().cursor_visible);
  EXPECT_TRUE(fs::is_empty("."));
  EXPECT_EQ(parting_lines(),
            "qvrekey: ABCDEFGHIJKLMNOPQRSTUVWXYZ.LOG: no such file in the current directory (the "
            "history is read from the directory you start in)\n");
}

// The parting line shared by the three kinds of damage below; it names the base file and not the
// record file at fault.
const char kDamaged[] =
    "qvrekey: the record files of BASE.LOG are damaged (shorter than their headers say, or of a "
    "record length that does not fit the history); restore them from a backup\n";

// Each case starts from a complete history and spoils one thing. Whatever the reason, the run has
// to end at a box before an index file exists and with the base file at its old size.
TEST_F(StartupTest, FailureBoxes) {
  struct Case {
    const char* what;
    void (*prepare)();
    const char* text;
    const char* parting;  // the line left on standard error after the screen
  };
  const Case cases[] = {
      {"no header: the names keep their placeholder",
       [] {
         write_history(1, 1, 1);
         // Replaces only the base file. The three record files are present, so the box comes from
         // the unreadable header and not from a missing file.
         write_file("BASE.LOG", "not a header\n");
       },
       " The History files do not exist, execution aborting.",
       "qvrekey: BASE.LOG is not a base file: neither of its first two lines is a header "
       "\"THE VANTARELL  STARTED AT ...\"\n"},
      {"missing .D02",
       [] {
         write_history(1, 1, 1);
         fs::remove("BASE.D02");
       },
       " The History files do not exist, execution aborting.",
       "qvrekey: the history files of BASE.LOG are not in the current directory: BASE.D02 (the "
       "history is read from the directory you start in)\n"},
      {"missing .D01 and .D03",
       [] {
         write_history(1, 1, 1);
         fs::remove("BASE.D01");
         fs::remove("BASE.D03");
       },
       " The History files do not exist, execution aborting.",
       "qvrekey: the history files of BASE.LOG are not in the current directory: BASE.D01, "
       "BASE.D03 (the history is read from the directory you start in)\n"},
      {"path width above 130",
       [] {
         write_history(0, 0, 0);
         // A main record of 201 bytes goes with a path width of 130, so 202 bytes would mean 131,
         // one more than the layouts can take.
         write_records("BASE.D01", 202, {});
       },
       " The History files are damaged, execution aborting.", kDamaged},
      {".D02 records of another length",
       [] {
         write_history(1, 0, 1);
         // BASE.D01 is of length 201, for which comment records must be 872 bytes long. 800 is
         // therefore refused even though the file is sound in itself.
         write_records("BASE.D02", 800, {});
       },
       " The History files are damaged, execution aborting.", kDamaged},
      {".D03 shorter than its records",
       [] {
         write_history(1, 1, 3);
         // Leaves 70 bytes, fewer than the 90 that the three records of 30 bytes need by
         // themselves, so the header promises more than the file holds.
         fs::resize_file("BASE.D03", 10 + 2 * 30);
       },
       " The History files are damaged, execution aborting.", kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the directory between cases, so a missing or spoiled file cannot be made up for by
    // one from the case before.
    for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
    restart();
    c.prepare();
    const auto before = fs::file_size("BASE.LOG");
    keys().push_key('k');
    const Result r = run({"BASE.LOG"});
    ASSERT_TRUE(r.ended);
    // Pads the expected text to the 60 columns of the box, which also checks that nothing from the
    // screen behind shows through after the text.
    EXPECT_EQ(shown(16, 10, 60), std::string(c.text) + std::string(60 - std::strlen(c.text), ' '));
    EXPECT_EQ(shown(17, 35, 11), "Press a key");
    EXPECT_EQ(screen->keys_left(), 0);
    EXPECT_TRUE(index_files().empty()) << "no index file created";
    EXPECT_EQ(fs::file_size("BASE.LOG"), before);
    EXPECT_EQ(parting_lines(), c.parting);
    parting_lines_reset();
  }
}

// A FIFO, a device or a directory as base file or record file gets its box at once, and no
// history file is created or changed (index files: the replacement check's box).
TEST_F(StartupTest, FilesThatAreNotRegularFilesGetTheirBoxBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    const char* file;  // made a FIFO, or a directory for names ending in /
    const char* text;
  };
  const Case cases[] = {
      {"base file a FIFO", "BASE.LOG", " The base file is not a regular file, execution aborting."},
      {".D02 a FIFO", "BASE.D02", " A History file is not a regular file, execution aborting."},
      {".D03 a directory", "BASE.D03/",
       " A History file is not a regular file, execution aborting."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    restart();
    write_history(1, 1, 1);
    // The trailing slash only tells the cases apart and is taken off before the name is used.
    std::string file = c.file;
    const bool directory = file.back() == '/';
    if (directory) file.pop_back();
    fs::remove(file);
    if (directory) {
      fs::create_directory(file);
    } else {
      // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A run
      // that opened the file before checking its type would hang instead of showing the box.
      ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    }
    const auto d01 = fs::file_size("BASE.D01");
    keys().push_key('k');
    const Result r = run({"BASE.LOG"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(shown(16, 10, 60), std::string(c.text) + std::string(60 - std::strlen(c.text), ' '));
    EXPECT_EQ(fs::file_size("BASE.D01"), d01);
    // Looks at the type of what was found, so only a real index file counts as created.
    for (const std::string& name : index_files()) {
      EXPECT_FALSE(fs::is_regular_file(name)) << name << " created";
    }
  }
}

// Another program holds the history (here a shared lock, as qvhist check takes): the box,
// and no index file is created.
TEST_F(StartupTest, AHistoryInUseGivesItsBoxAndChangesNothing) {
  write_history(1, 1, 1);
  const int holder = ::open("BASE.D01", O_RDONLY);
  // A flock lock belongs to the opened file and not to the process, so this one conflicts with the
  // program's own lock although both are taken in the same process. LOCK_NB makes the test fail at
  // once if the lock cannot be had.
  ASSERT_EQ(flock(holder, LOCK_SH | LOCK_NB), 0);
  keys().push_key('k');
  const Result r = run({"BASE.LOG"});
  ::close(holder);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(quit_calls, 1);
  // This box is wider than the others, 70 columns from column 5, to hold the longer text.
  EXPECT_EQ(shown(16, 5, 70),
            " The History files are in use by another program, execution aborting. ");
  EXPECT_EQ(shown(17, 35, 11), "Press a key");
  EXPECT_TRUE(index_files().empty()) << "no index file created";
  // Only the start of the line is compared; what follows it is free to change.
  EXPECT_EQ(parting_lines().find("qvrekey: the history of BASE.LOG is in use by another program"),
            0u)
      << parting_lines();
}

TEST_F(StartupTest, RecordFileThatCannotBeWrittenIsRefusedBeforeAnythingIsWritten) {
  write_history(2, 2, 2);
  // Refuses writing for the third record file alone. The first two can be opened, and still no
  // index file may exist when the refusal comes.
  UnwritableFiles ops(".D03");
  fio::set_file_ops(&ops);
  keys().push_key('k');
  const Result r = run({"BASE.LOG"});
  // Removed before the first ASSERT, which would return from the test and leave the file layer
  // pointing to the destroyed local object.
  fio::set_file_ops(nullptr);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(shown(16, 10, 58), " The History files cannot be written, execution aborting. ");
  EXPECT_TRUE(index_files().empty());
  EXPECT_EQ(parting_lines(),
            "qvrekey: the record files of BASE.LOG cannot be opened for writing: Permission "
            "denied\n");
}

// As a user without the permission meets them (the tests may run as root): making a file
// fails, or opening an index file for writing does.
class RefusingFiles : public fio::FileOps {
 public:
  // True refuses any open that may create a file, whatever its name. False refuses only opens for
  // writing whose path contains .X12, so reading that file still works.
  explicit RefusingFiles(bool creating) : creating_(creating) {}
  int open(const char* path, int flags, mode_t mode) override {
    // The access mode is a value within the flags and not a bit of its own (O_RDONLY is 0), hence
    // the mask before the comparison.
    const bool refused = creating_ ? (flags & O_CREAT) != 0
                                   : (flags & O_ACCMODE) != O_RDONLY && std::strstr(path, ".X12");
    if (refused) {
      // Callers read the reason from errno, and EACCES gives the text Permission denied that the
      // tests expect in the box.
      errno = EACCES;
      return -1;
    }
    return FileOps::open(path, flags, mode);
  }

 private:
  bool creating_;
};

// Every regular file of the current directory and its bytes, and every symbolic link.
std::map<std::string, std::string> directory_contents() {
  std::map<std::string, std::string> contents;
  for (const auto& e : fs::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    // Asked first because is_regular_file follows links: a link to a file would otherwise be
    // recorded by the file's bytes, and replacing the link with a copy would go unnoticed.
    if (e.is_symlink()) {
      contents[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      contents[name] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      // Directories and FIFOs are noted by name only; reading a FIFO here would block.
      contents[name] = "(not a file)";
    }
  }
  return contents;
}

// The refusal has to come before the first change, also when the file at fault is the last one,
// BASE.X31. The snapshot of the directory before the run must therefore equal the one after it.
TEST_F(StartupTest, AnIndexFileThatCannotBeReplacedIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    void (*arrange)();
    int refusing;  // 0: none, 1: making files, 2: writing .X12
    const char* first;
    const char* reason;
  };
  const Case cases[] = {
      {"a directory without write permission", [] {}, 1,
       " Unable to create files beside the index file BASE.X11", " (Permission denied)."},
      {"an index file without write permission", [] {}, 2,
       " Unable to write the index file BASE.X12", " (Permission denied)."},
      {"a FIFO", [] { ASSERT_EQ(mkfifo("BASE.X21", 0644), 0); }, 0,
       " Unable to write the index file BASE.X21", " (not a regular file)."},
      {"a directory", [] { fs::create_directory("BASE.X12"); }, 0,
       " Unable to write the index file BASE.X12", " (Is a directory)."},
      {"a link to nothing", [] { fs::create_symlink("gone/BASE.X31", "BASE.X31"); }, 0,
       " Unable to write the index file BASE.X31", " (a symbolic link to nothing)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    // remove_all and not remove, as an earlier case may have left a directory under an index name.
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    write_history(2, 2, 2);
    // A complete run first, so there are valid index files that a late refusal could have damaged.
    ASSERT_TRUE(run({"BASE.LOG"}).ended);  // index files to replace
    restart();
    // mkfifo, create_directory and create_symlink fail on a name that is taken, so the index file
    // named in the case's message is deleted before arrange runs.
    for (const char* f : {"BASE.X21", "BASE.X12", "BASE.X31"}) {
      if (std::strstr(c.first, f)) fs::remove(f);
    }
    c.arrange();
    // Taken after arrange and before the run, so the FIFO, directory or link is part of the
    // expected state.
    const std::map<std::string, std::string> before = directory_contents();
    // Built for all cases but installed only when refusing is not 0. The value 1 selects refusing
    // new files, and 2 selects refusing to write BASE.X12.
    RefusingFiles ops(c.refusing == 1);
    if (c.refusing != 0) fio::set_file_ops(&ops);
    keys().push_key('k');
    const Result r = run({"BASE.LOG"});
    fio::set_file_ops(nullptr);
    ASSERT_TRUE(r.ended);
    auto padded = [](const char* text) { return text + std::string(60 - std::strlen(text), ' '); };
    // The message takes three rows of the box: the file in row 14, the reason in row 15 and the
    // outcome in row 16, each padded to 60 columns.
    EXPECT_EQ(shown(14, 10, 60), padded(c.first));
    EXPECT_EQ(shown(15, 10, 60), padded(c.reason));
    EXPECT_EQ(shown(16, 10, 60), padded(" Nothing was changed, execution aborting."));
    EXPECT_EQ(shown(17, 35, 11), "Press a key");
    // Compared inside EXPECT_TRUE so that a mismatch prints this short text and not the binary
    // contents of the files.
    EXPECT_TRUE(directory_contents() == before) << "a file was changed";
    EXPECT_NE(parting_lines().find("; nothing was changed\n"), std::string::npos)
        << parting_lines();
  }
}

// The new index must replace the file behind the link and not the link itself, so that whoever
// keeps the index in another directory still finds it there.
TEST_F(StartupTest, AnIndexFileThatIsASymbolicLinkIsRebuiltWhereItLeads) {
  write_history(2, 3, 2);
  ASSERT_TRUE(run({"BASE.LOG"}).ended);
  restart();
  fs::create_directory("elsewhere");
  fs::rename("BASE.X21", "elsewhere/BASE.X21");
  // The target is relative, and the system resolves it from the directory that holds the link.
  fs::create_symlink("elsewhere/BASE.X21", "BASE.X21");
  {
    // Opened for reading and writing so the index keeps its contents; writing alone would empty
    // it. Only byte 16, the open flag, changes, and the inner block closes the file before the
    // run.
    std::fstream f("elsewhere/BASE.X21", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(16);
    f.put(1);  // left open by a program that stopped
  }
  ASSERT_TRUE(run({"BASE.LOG"}).ended);
  EXPECT_TRUE(fs::is_symlink("BASE.X21")) << "the link stays";
  EXPECT_EQ(index_header("elsewhere/BASE.X21").open_flag, 0);
  EXPECT_EQ(index_entries(1, 1), 3) << "the new index is where the link leads";
  // Looks in both directories, because the replacement might have been built beside the link or
  // beside its target.
  EXPECT_FALSE(fs::exists("elsewhere/BASE.X21.new"));
  EXPECT_FALSE(fs::exists("BASE.X21.new"));
}

// Keeps what the kit showed last and how often the terminal was handed over, past the end
// of the backend's life.
struct LastSight {
  tw::ScreenImage image;
  // The value -1 means that the backend was never destroyed, which keeps that apart from a
  // terminal that was handed over 0 times.
  int suspends = -1;
  int resumes = -1;
};
class WatchedBackend : public tw::MemoryBackend {
 public:
  // Holds only a reference, so the LastSight has to outlive the backend, which the kit owns during
  // the run.
  explicit WatchedBackend(LastSight& sight) : sight_(sight) {}
  ~WatchedBackend() override {
    // The base class is still intact while this destructor body runs, so its picture and counters
    // can be read for the last time here.
    sight_.image = presented();
    sight_.suspends = suspends();
    sight_.resumes = resumes();
  }

 private:
  LastSight& sight_;
};

// A next program is started only with exactly two words after the program name. In the second case
// the terminal is given away once and taken back once, and with a third word there is no handover
// at all.
TEST_F(StartupTest, LeaveProgramClearsTheScreenAndStopsTheKit) {
  struct Case {
    std::vector<std::string> args;
    int handovers;  // the terminal handed over for a next program that then failed
  };
  const Case cases[] = {
      {{"BASE.LOG"}, 0},
      {{"BASE.LOG", "NO-SUCH-PROGRAM-HERE"}, 1},
      {{"BASE.LOG", "NO-SUCH-PROGRAM-HERE", "THIRD"}, 0},
  };
  write_history(1, 1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    restart();
    LastSight sight;
    // Comes after restart(), which would drop it, and before run(), which then finds a backend
    // present and makes none of its own.
    use_backend(std::make_unique<WatchedBackend>(sight));
    ASSERT_TRUE(run(c.args).ended);
    // Hides the cursor so that the visible cursor checked below must have been brought back while
    // leaving.
    tw::cursor_hide();
    // Called by hand because the double of quit_program only throws. It stops the kit and with it
    // ends the backend's life, so the checks read sight and not the screen pointer.
    leave_program();
    EXPECT_FALSE(tw::active());
    EXPECT_EQ(sight.suspends, c.handovers);
    EXPECT_EQ(sight.resumes, c.handovers);
    EXPECT_TRUE(sight.image.cursor_visible);
    for (int r = 0; r < tw::kRows; ++r) {
      for (int col = 0; col < tw::kCols; ++col) {
        // ASSERT stops at the first wrong cell, where EXPECT would report the whole screen if the
        // clear were missing.
        ASSERT_EQ(sight.image.cells[r][col].ch, ' ') << r << "," << col;
        ASSERT_EQ(sight.image.cells[r][col].attr, 0x07) << r << "," << col;
      }
    }
  }
}

}  // namespace

}  // namespace qvrekey
