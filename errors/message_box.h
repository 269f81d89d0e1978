// The suite's boxed messages: each opens a red box over the screen, writes its fixed
// text, waits for a key and closes the box. None ends the program. A box that cannot be
// opened shows nothing and waits for nothing; when the kit is not running (no terminal)
// the text is written to standard error as plain lines instead.
#pragma once

#include <cstdint>

// Entry details printed by msg_reposition_failed; filled by its callers.
extern char entry_date[9];
extern char entry_time[7];
extern char entry_path[61];
extern char entry_file[9];
extern char entry_ext[4];

// Writes "Press a key" centred on a text row of the current window in the prompt
// attribute (window attribute AND 0xF0, OR 0x8E).
void show_prompt(int row);
// The prompt, then a fresh key, then the prompt blanked again.
void press_a_key(int row);

void msg_base_file_missing();
void msg_history_missing();
// The record files exist but cannot be used: damaged, or of an unusable record length.
void msg_history_damaged();
// The history files exist but cannot be opened for writing.
void msg_history_unwritable();
// The base file, or a history file, is a FIFO, a device or a directory.
void msg_base_file_not_regular();
void msg_history_not_regular();
// Another program holds the history's lock. The text is wider than a short box: its box
// is the short one widened to fit it on one row.
void msg_history_in_use();
// The file system refuses to lock the history.
void msg_history_unlockable();
// The re-indexer cannot replace an index file: the file cannot be written, or no new file
// can be made beside it; reason says why (the system's words). Nothing has been changed.
void msg_index_file_unwritable(const char* name, const char* reason);
void msg_index_directory_unwritable(const char* name, const char* reason);
void msg_base_file_corrupt();
void msg_work_file_failed();
void msg_program_pause();
void msg_base_file_unopenable();
void msg_last_run_date_bad();
void msg_last_run_time_bad();
void msg_base_file_older();
void msg_control_add_failed(std::int16_t rc);
void msg_control_read_failed(std::int16_t rc);
void msg_control_update_failed(std::int16_t rc);
void msg_path_add_failed(std::int16_t rc);
void msg_file_add_failed(std::int16_t rc);
void msg_deleted_add_failed(std::int16_t rc);
void msg_changed_add_failed(std::int16_t rc);
void msg_disk_space_change_failed(std::int16_t rc);
void msg_disk_space_add_failed(std::int16_t rc);
void msg_reposition_failed(std::int16_t type, std::int16_t rc);

// The fatal report of a program with a screen (set_fatal_report): " A system error has
// occured:  " and the message in the system-error box, "Press a key", one fresh key, the box
// closed. A box that cannot be opened shows nothing; without a screen, the plain line.
void show_system_error(const char* message);

// Empties the entry buffers (the program's initial state).
void message_box_reset();
