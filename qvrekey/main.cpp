// QVREKEY: rebuilds every index file of a history from its record files.
#include "qvrekey/rekey.h"

int main(int argc, char** argv) {
  return qvrekey_main(argc, argv, tw::make_terminal_backend);
}
