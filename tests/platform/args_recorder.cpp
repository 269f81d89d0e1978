// Test helper program: writes its whole argument list, argument 0 included, one per line,
// to the file named by QV_ARGS_FILE (default "args.txt"), then exits with QV_EXIT_STATUS.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* out = std::getenv("QV_ARGS_FILE");
  std::FILE* f = std::fopen(out ? out : "args.txt", "w");
  if (!f) return 99;
  for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  const char* status = std::getenv("QV_EXIT_STATUS");
  return status ? std::atoi(status) : 0;
}
