// Tests run over the files of a history, as the programs' checks before they open it do.
#pragma once

#include <cstdint>

// Whether test holds for every record file of the listed tables (list ended by -1) and,
// with_indexes, for every index file too: record files first, in table order, then index
// files. Every file is tested, also after one has failed.
bool every_history_file(const std::int16_t* tables, bool with_indexes,
                        bool (*test)(const char* path));
// Whether no file of the listed tables (index files included) is a FIFO, a device or a
// directory.
bool history_files_regular(const std::int16_t* tables);
