// The options screen: a form for the file pattern, the path pattern and the range of
// logging dates that the browse list lets through; F8 also starts the history browser.
#pragma once

namespace qvnote {

constexpr int kFileEntryWidth = 12;
constexpr int kPathLineWidth = 65;
constexpr int kDateWidth = 8;  // MMDDYYYY, shown as MM/DD/YYYY

// The form's buffers (not NUL-terminated); they keep the user's last entries.
struct OptionsForm {
  char file[kFileEntryWidth];
  char path_line1[kPathLineWidth];
  char path_line2[kPathLineWidth];
  char from[kDateWidth];
  char to[kDateWidth];
};

extern OptionsForm options_form;

// Back to the initial entries: "*.*", "*", 00/00/0000 and 99/99/9999.
void options_reset();

// Runs the form. 1 when it was cancelled with Esc (nothing changed); otherwise 0, after
// the entries became list_filter and were written on the main screen (and, on F8, the
// history browser ran). The caller then shows the list's first page.
int options_screen();
// The form's key routine: F10 accepts (as Ctrl-Enter); F8 ends the form at once with F8;
// every other key is returned as read.
int options_key_hook(bool& end_now);

}  // namespace qvnote
