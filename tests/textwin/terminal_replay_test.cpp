// The terminal backend in a pseudo-terminal: what it writes, replayed into a small virtual
// screen of cells, must be what the memory backend holds for the same drawing after each
// step (incremental updates included), and the key bytes written to it must reach the
// program as the key words the memory backend is given.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codepage/cp437.h"
#include "textwin/memory_backend.h"
#include "textwin/textwin.h"

namespace {

namespace fs = std::filesystem;

// A terminal description with only what the virtual screen below understands: cursor
// addressing, clearing, 16 colours, bold, blink, reverse, cursor visibility. No automatic
// margins, so that the bottom right cell is written like any other.
constexpr const char* kTerminfo =
    "qv-replay|virtual screen of the replay test,\n"
    "\tcols#80, lines#25, colors#16, pairs#256,\n"
    "\tcup=\\E[%i%p1%d;%p2%dH, clear=\\E[H\\E[J, el=\\E[K, ed=\\E[J,\n"
    "\tsgr0=\\E[0m, bold=\\E[1m, blink=\\E[5m, rev=\\E[7m, op=\\E[39;49m,\n"
    "\tsetaf=\\E[%?%p1%{8}%<%t3%p1%d%e9%p1%{8}%-%d%;m,\n"
    "\tsetab=\\E[%?%p1%{8}%<%t4%p1%d%e10%p1%{8}%-%d%;m,\n"
    "\tcivis=\\E[?25l, cnorm=\\E[?25h, bel=^G,\n";

// What the program writes after each step, so that the replay knows where a step ends.
constexpr std::string_view kStepMark = "\x1b]99;step\x07";

struct VtCell {
  char32_t ch = ' ';
  int fg = -1, bg = -1;  // ANSI colours 0 to 15; -1 the terminal's default
  bool bold = false, blink = false, reverse = false;
};

// The virtual screen: cursor addressing, erasing, SGR and cursor visibility; anything else
// is noted as not understood. marks counts the step marks seen.
class VirtualScreen {
 public:
  // Takes bytes up to the end of the next step mark; returns how many it took.
  std::size_t feed(std::string_view bytes) {
    const int marks_before = marks;
    std::size_t n = 0;
    while (n < bytes.size() && marks == marks_before) take(static_cast<unsigned char>(bytes[n++]));
    return n;
  }
  const VtCell& cell(int r, int c) const { return cells_[r][c]; }
  int row = 0, col = 0;
  bool cursor_visible = true;
  int marks = 0;
  std::vector<std::string> not_understood;

 private:
  void take(unsigned char c) {
    if (state_ == State::kOsc) {
      if (c == 0x07) {
        if (sequence_ == "99;step") ++marks;
        state_ = State::kGround;
      } else {
        sequence_ += static_cast<char>(c);
      }
      return;
    }
    if (state_ == State::kEscape) {
      sequence_.clear();
      state_ = c == '[' ? State::kCsi : c == ']' ? State::kOsc : State::kGround;
      if (state_ == State::kGround) not_understood.push_back(std::string("ESC ") + char(c));
      return;
    }
    if (state_ == State::kCsi) {
      if (c >= 0x40 && c <= 0x7E) {
        csi(static_cast<char>(c));
        state_ = State::kGround;
      } else {
        sequence_ += static_cast<char>(c);
      }
      return;
    }
    if (c == 0x1B) {
      state_ = State::kEscape;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      row = std::min(row + 1, tw::kRows - 1);
    } else if (c == '\b') {
      col = std::max(col - 1, 0);
    } else if (c == 0x07) {
      // a beep
    } else if (c >= 0x80 && c < 0xC0) {
      utf8_ = utf8_ << 6 | (c & 0x3F);
      if (--utf8_left_ == 0) put(utf8_);
    } else if (c >= 0xC0) {
      utf8_left_ = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      utf8_ = c & (0x3F >> utf8_left_);
    } else if (c >= 0x20) {
      put(c);
    } else {
      not_understood.push_back("control " + std::to_string(c));
    }
  }
  void put(char32_t ch) {
    VtCell& cell = cells_[row][col];
    cell = pen_;
    cell.ch = ch;
    col = std::min(col + 1, tw::kCols - 1);
  }
  std::vector<int> numbers() const {
    std::vector<int> values{0};
    for (char c : sequence_) {
      if (c == ';') {
        values.push_back(0);
      } else if (c >= '0' && c <= '9') {
        values.back() = values.back() * 10 + (c - '0');
      }
    }
    return values;
  }
  void erase(int r, int from, int to) {
    for (int c = from; c <= to; ++c) cells_[r][c] = VtCell{};
  }
  void csi(char final) {
    const std::vector<int> p = numbers();
    if (final == 'H') {
      row = std::clamp((p[0] ? p[0] : 1) - 1, 0, tw::kRows - 1);
      col = std::clamp((p.size() > 1 && p[1] ? p[1] : 1) - 1, 0, tw::kCols - 1);
    } else if (final == 'J' && p[0] == 0) {
      erase(row, col, tw::kCols - 1);
      for (int r = row + 1; r < tw::kRows; ++r) erase(r, 0, tw::kCols - 1);
    } else if (final == 'K' && p[0] == 0) {
      erase(row, col, tw::kCols - 1);
    } else if (final == 'm') {
      for (int v : p) sgr(v);
    } else if ((final == 'h' || final == 'l') && sequence_ == "?25") {
      cursor_visible = final == 'h';
    } else {
      not_understood.push_back("CSI " + sequence_ + final);
    }
  }
  void sgr(int v) {
    if (v == 0) {
      pen_ = VtCell{};
    } else if (v == 1) {
      pen_.bold = true;
    } else if (v == 5) {
      pen_.blink = true;
    } else if (v == 7) {
      pen_.reverse = true;
    } else if (v >= 30 && v <= 37) {
      pen_.fg = v - 30;
    } else if (v >= 90 && v <= 97) {
      pen_.fg = v - 90 + 8;
    } else if (v >= 40 && v <= 47) {
      pen_.bg = v - 40;
    } else if (v >= 100 && v <= 107) {
      pen_.bg = v - 100 + 8;
    } else if (v == 39) {
      pen_.fg = -1;
    } else if (v == 49) {
      pen_.bg = -1;
    } else {
      not_understood.push_back("SGR " + std::to_string(v));
    }
  }

  enum class State { kGround, kEscape, kCsi, kOsc };
  State state_ = State::kGround;
  std::string sequence_;
  char32_t utf8_ = 0;
  int utf8_left_ = 0;
  VtCell pen_;
  VtCell cells_[tw::kRows][tw::kCols];
};

// ANSI colour of a PC colour number (blue and red swapped, intensity kept).
int ansi(int pc) {
  return (pc & 0x0A) | (pc & 0x01) << 2 | (pc & 0x04) >> 2;
}

// One step of drawing; after it, the program reads one key and shows its word.
struct Step {
  std::function<void()> draw;
  std::string key_bytes;  // what the terminal sends for the key read after the step
  int key;                // the key word the program must read from them
};

// The key word read, at the top left of the current window.
void show_key(int key) {
  char text[16];
  std::snprintf(text, sizeof text, "key %04X", static_cast<unsigned>(key));
  tw::win_print_at(0, 0, 0x70, text);
}

std::vector<Step> steps() {
  return {
      {[] {
         tw::win_open(0, 0, 24, 79, tw::BORDER_NONE, 0x1E, 0x1E);
         tw::win_fill(0, 0, 0, 79, ' ', 0x4F);
         tw::win_print_at(0, 10, 0x4F, "Replay of the terminal backend");
         tw::win_print_at(2, 2, 0x1E, "Shades \xB0\xB1\xB2\xDB arrows \x18\x19\x1B\x1A \x82\x92");
         tw::win_print_at(3, 2, 0xCE, "Blinking yellow on red");
         tw::win_fill(24, 0, 24, 79, ' ', 0x4F);
         tw::win_print_at(24, 0, 0x4F, "[F1]=Help");
         tw::cursor_hide();
       },
       "\x1b[1~", tw::KEY_HOME},
      {[] {
         tw::win_open(6, 10, 14, 60, tw::BORDER_DOUBLE, 0x4B, 0x4E);
         tw::win_shadow(0x07);
         tw::win_title("[ Window ]", 2, 0x70);
         tw::win_print_at(1, 1, 0x4F, "bright white on red, then grey on black:");
         tw::win_print_at(2, 1, 0x07, "grey");
         tw::win_goto(4, 3);
         tw::cursor_show();
       },
       "\x1b[1;5D", tw::KEY_LEFT},
      {[] {
         tw::win_open(9, 30, 20, 75, tw::BORDER_SINGLE, 0x70, 0x70);
         tw::win_puts("A third window over the second\nand the main one");
       },
       "\xc3\xa9", 0x82},
      {[] {
         tw::win_close();
         tw::win_scroll(0, 0, 7, 49, 2);
       },
       "\x1bOP", tw::KEY_F1},
      {[] {
         tw::win_close();
         tw::win_print_at(23, 0, 0x1F, std::string(80, 'x'));
         tw::cursor_hide();
       },
       "\x1b[3~", tw::KEY_DELETE},
  };
}

// The images the memory backend holds after each step and after its key is shown.
std::vector<tw::ScreenImage> expected_images() {
  tw::MemoryBackend& memory = tw::start_memory_kit();
  std::vector<tw::ScreenImage> images;
  for (const Step& step : steps()) {
    step.draw();
    images.push_back(tw::screen());
    memory.push_key(step.key);
    show_key(tw::key_read());
    images.push_back(tw::screen());
  }
  tw::shutdown();
  return images;
}

// The child: the same steps on the terminal backend; a mark after each step is shown.
[[noreturn]] void run_child(const std::string& terminfo_dir) {
  setenv("TERM", "qv-replay", 1);
  setenv("TERMINFO", terminfo_dir.c_str(), 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  unsetenv("NO_COLOR");
  unsetenv("ESCDELAY");
  auto backend = tw::make_terminal_backend();
  if (!backend) _exit(2);
  tw::init(std::move(backend));
  auto mark = [] {
    tw::flush();
    std::fwrite(kStepMark.data(), 1, kStepMark.size(), stdout);
    std::fflush(stdout);
  };
  for (const Step& step : steps()) {
    step.draw();
    mark();
    show_key(tw::key_read());
    mark();
  }
  tw::shutdown();
  _exit(0);
}

class TerminalReplayTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-replay-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "qv-replay.src") << kTerminfo;
    const std::string tic = "tic -o '" + dir_.string() + "' '" + (dir_ / "qv-replay.src").string() +
                            "' >/dev/null 2>&1";
    if (std::system(tic.c_str()) != 0) GTEST_SKIP() << "tic cannot compile the test's entry";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Bytes from the terminal until the screen has seen `marks` step marks; what came after
  // the last of them waits for the next call.
  bool replay_until(int fd, VirtualScreen& vt, int marks) {
    while (vt.marks < marks) {
      if (unread_.empty()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;  // a guard against a hang, not a timing
        char bytes[4096];
        const ssize_t got = ::read(fd, bytes, sizeof bytes);
        if (got <= 0) return false;
        unread_.assign(bytes, static_cast<std::size_t>(got));
      }
      unread_.erase(0, vt.feed(unread_));
    }
    return true;
  }

  fs::path dir_;
  std::string unread_;
};

// Image k is the one after step k / 2, for an odd k with its key shown.
void expect_same(const VirtualScreen& vt, const tw::ScreenImage& image, std::size_t k) {
  SCOPED_TRACE("image " + std::to_string(k));
  for (int r = 0; r < tw::kRows; ++r) {
    for (int c = 0; c < tw::kCols; ++c) {
      const tw::Cell& want = image.cells[r][c];
      const VtCell& got = vt.cell(r, c);
      ASSERT_EQ(got.ch, cp437_to_unicode(want.ch)) << r << "," << c;
      ASSERT_EQ(got.fg, ansi(want.attr & 0x0F)) << r << "," << c;
      ASSERT_EQ(got.bg, ansi((want.attr >> 4) & 0x07)) << r << "," << c;
      ASSERT_EQ(got.blink, (want.attr & 0x80) != 0) << r << "," << c;
      ASSERT_FALSE(got.bold || got.reverse) << r << "," << c;
    }
  }
  EXPECT_EQ(vt.cursor_visible, image.cursor_visible);
  if (image.cursor_visible) {
    EXPECT_EQ(vt.row, image.cursor_row);
    EXPECT_EQ(vt.col, image.cursor_col);
  }
}

TEST_F(TerminalReplayTest, TheTerminalShowsWhatTheMemoryBackendHolds) {
  const std::vector<tw::ScreenImage> images = expected_images();
  const std::vector<Step> script = steps();
  std::fflush(nullptr);
  int master = -1;
  winsize size{};
  size.ws_row = tw::kRows;
  size.ws_col = tw::kCols;
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(child, 0);
  if (child == 0) run_child(dir_.string());

  VirtualScreen vt;
  for (std::size_t k = 0; k < images.size(); ++k) {
    ASSERT_TRUE(replay_until(master, vt, static_cast<int>(k) + 1)) << "image " << k;
    expect_same(vt, images[k], k);
    if (k % 2 == 0) {
      const std::string& key = script[k / 2].key_bytes;
      ASSERT_EQ(::write(master, key.data(), key.size()), static_cast<ssize_t>(key.size()));
    }
  }
  EXPECT_EQ(vt.not_understood, std::vector<std::string>{});
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(master);
}

}  // namespace
