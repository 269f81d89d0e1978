// A next program for end-to-end tests: writes its argument count and arguments, argument 0
// included, one per line, to args.txt in the current directory.
#include <cstdio>

int main(int argc, char** argv) {
  std::FILE* out = std::fopen("args.txt", "w");
  if (!out) return 2;
  std::fprintf(out, "%d\n", argc);
  for (int i = 0; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
  std::fclose(out);
  return 0;
}
