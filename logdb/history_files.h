// The files of a history as they lie on the disk, under the names the base file check
// derived: which cannot be opened, and whether an index file was left marked open.
#pragma once

#include <cstdint>
#include <string>

// The history files of the listed tables (ended by -1) that cannot be opened for reading:
// every record file, then with indexes every index file, in table order; their names
// separated by ", ", or "" when all can be opened.
std::string unreadable_history_files(const std::int16_t* tables, bool indexes);

// True when an index file of the listed tables has its open flag set: it was not closed
// properly, and no program of ours can open it until qvrekey has rebuilt it.
bool index_left_open(const std::int16_t* tables);
