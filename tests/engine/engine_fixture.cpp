// Engine test fixture: temporary directory, engine reset and the counting file seam.
#include "tests/engine/engine_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "engine/tree/index_file.h"
#include "errors/errors.h"
#include "tests/support/quit_double.h"

// Gives each engine test its own directory and a reset engine, and puts in a file seam that
// numbers reads and writes under one lock, so a test can make a chosen one fail or come back
// short.
ssize_t CountingFileOps::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++reads;
  if (fail_read_at != 0 && reads == fail_read_at) {
    errno = EIO;
    return -1;
  }
  if (short_read_at != 0 && reads == short_read_at) count /= 2;
  return FileOps::pread(fd, buffer, count, offset);
}

ssize_t CountingFileOps::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++writes;
  if (fail_write_at != 0 && writes == fail_write_at) {
    errno = ENOSPC;
    return -1;
  }
  // With short_write_at 3, write 3 stores half its bytes and writes 4 onward return 0, so a caller
  // retrying the rest gets no further.
  if (short_write_at != 0 && writes >= short_write_at) {
    if (writes > short_write_at) return 0;
    count /= 2;
  }
  return FileOps::pwrite(fd, buffer, count, offset);
}

EngineTest::EngineTest() {
  // A writable array, because mkdtemp fills in the X's in place.
  char tmpl[] = "/tmp/qvtest-XXXXXX";
  dir_ = mkdtemp(tmpl);
}

void EngineTest::SetUp() {
  df_reset();
  ix_reset();
  db_reset();
  errors_reset();
  quit_calls = 0;
  fio::set_file_ops(&ops_);
}

void EngineTest::TearDown() {
  // The seam is a member of this fixture, so the engine must let go of it before the fixture is
  // destroyed.
  fio::set_file_ops(nullptr);
  df_reset();
  ix_reset();
  db_reset();
  std::filesystem::remove_all(dir_);
}
