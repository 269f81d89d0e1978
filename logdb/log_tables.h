// The three tables of a history: descriptors, record layouts and the path width.
#pragma once

#include <cstdint>

enum : int { TABLE_MAIN = 0, TABLE_COMMENTS = 1, TABLE_DISK_SPACE = 2 };

constexpr int kMaxPathWidth = 130;
constexpr int kCommentLines = 10;
constexpr int kCommentLineWidth = 70;

// Number of characters of the path field of the Main and Comments Databases.
extern std::int16_t path_width;

// Record layouts at the widest path; a history with a narrower path uses a prefix of them.
struct main_record {
  char log_date[9];
  char log_time[7];
  char file_name[9];
  char file_ext[4];
  char reserved1[39];
  char change_type;
  char reserved2;
  char path[kMaxPathWidth + 1];
};
static_assert(sizeof(main_record) == 201);

struct comment_record {
  char log_date[9];
  char log_time[7];
  char file_name[9];
  char file_ext[4];
  char reserved[2];
  char comment_lines[kCommentLines][kCommentLineWidth + 1];
  char path[kMaxPathWidth + 1];
};
static_assert(sizeof(comment_record) == 872);

struct disk_space_record {
  char log_date[9];
  char log_time[7];
  char key_char[2];
  char reserved[12];
};
static_assert(sizeof(disk_space_record) == 30);

// Puts the compiled descriptors of tables 0 to 2 into the table layer (templates with
// their "XXXXXXXX" placeholder, the lengths for a path width of 130) and sets path_width
// to 130.
void log_tables_reset();
