// A small program on the terminal backend for the tmux smoke test: boxes, colours, code
// page 437 characters, the key word of every key read, and a child program run on 's'.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "textwin/textwin.h"

namespace {

void end_on_break() {
  tw::shutdown();
  std::exit(3);
}

}  // namespace

int main() {
  auto backend = tw::make_terminal_backend();
  if (!backend) {
    std::puts("textwin_terminal_demo needs a terminal");
    return 2;
  }
  tw::init(std::move(backend));
  platform::set_break_handler(end_on_break);
  tw::win_open(0, 0, 24, 79, tw::BORDER_NONE, 0x1E, 0x1E);
  tw::win_fill(0, 0, 0, 79, ' ', 0x4F);
  tw::win_print_at(0, 10, 0x4F, "Terminal smoke test");
  tw::win_print_at(2, 2, 0x1E, "Shades \xB0\xB1\xB2\xDB arrows \x18\x19\x1B\x1A");
  tw::win_fill(24, 0, 24, 79, ' ', 0x4F);
  tw::win_print_at(24, 0, 0x4F, "[q]=Quit");
  tw::win_open(6, 10, 12, 50, tw::BORDER_DOUBLE, 0x4B, 0x4E);
  tw::win_shadow(0x07);
  tw::win_title("[ Keys ]", 2, 0x70);
  tw::win_print_at(1, 2, 0xCE, "Blinking");
  tw::win_open(14, 10, 18, 50, tw::BORDER_SINGLE, 0x70, 0x70);
  tw::win_puts("Mono: ");
  tw::win_puts(tw::monochrome() ? "yes" : "no");
  for (int n = 1;; ++n) {
    const int key = tw::key_read();
    if (key == 0x1071) break;  // q
    if (key == 0x1F73) {       // s: a child program on the terminal, then the screen again
      tw::suspend();
      std::system("printf 'child ran'; sleep 0.3");
      tw::resume();
    }
    tw::win_goto(2, 0);
    tw::win_printf("Key %d: %04X  ", n, static_cast<unsigned>(key));
  }
  tw::shutdown();
  return 0;
}
