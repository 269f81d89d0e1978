// QVNOTE: maintain and browse the file comments of a history.
#include "errors/parting_words.h"
#include "qvnote/startup.h"
#include "textwin/textwin.h"

int main(int argc, char** argv) {
  const int status = qvnote_main(argc, argv, tw::make_terminal_backend);
  tw::shutdown();
  write_parting_lines();
  return status;
}
