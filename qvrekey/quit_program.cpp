// The re-indexer's quit_program: chain to the next program, or end with status 1.
#include <cstdlib>

#include "errors/errors.h"
#include "errors/parting_words.h"
#include "qvrekey/rekey.h"

void quit_program() {
  leave_program();
  write_parting_lines();
  std::exit(1);
}
