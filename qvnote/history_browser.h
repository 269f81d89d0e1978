// Start of the suite's history browser QVSEEK as a child, with the tables closed while it
// runs.
#pragma once

namespace qvnote {

// Closes the tables, runs QVSEEK.EXE ("?" and the base file name as typed) and waits for
// it, tells the user when it cannot be started, then takes the screen, the hot keys and
// the break handler back and opens the tables again.
void start_history_browser();

}  // namespace qvnote
