// Kit state shared between the kit's own units (core, help window, forms); not for programs.
#pragma once

#include <cstdint>
#include <string>

#include "textwin/textwin.h"

namespace tw::detail {

struct HelpDefinition {
  bool defined = false;
  std::string file;
  int key = KEY_NONE;
  std::uint8_t window_attr = 0x07;
  std::uint8_t text_attr = 0x07;
  std::uint8_t select_attr = 0x70;
  std::uint8_t bar_attr = 0x70;
  HelpOpenRoutine open_routine = nullptr;
};
const HelpDefinition& help_definition();

// The help category stack as a window or a form saves it and puts it back.
struct HelpState {
  int depth = 0;
  int top = 0;
};
HelpState help_state();
void help_restore(HelpState state);

// A key for a window the kit runs itself (help): breaks and ended input are acted on as in
// key_read, but hot keys and the help key are left to the caller. Never KEY_NONE.
int read_plain_key();
// Runs the hot key bound to key; false when none is bound.
bool run_hotkey(int key);

// Drop the help window's and the form's state (part of init).
void help_window_reset();
void form_reset();

}  // namespace tw::detail
