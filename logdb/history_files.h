// The files of a history as they lie on the disk, under the names the base file check
// derived: which cannot be opened, whether an index file was left marked open, whether
// all are regular files.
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

// Whether test holds for every record file of the listed tables (list ended by -1) and,
// with_indexes, for every index file too: record files first, in table order, then index
// files. Every file is tested, also after one has failed.
bool every_history_file(const std::int16_t* tables, bool with_indexes,
                        bool (*test)(const char* path));
// Whether no record file of the listed tables, nor with_indexes an index file, is a FIFO, a
// device or a directory.
bool history_files_regular(const std::int16_t* tables, bool with_indexes);
