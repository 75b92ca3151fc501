// Writes the typical form body of a given size to a file, for the
// whole-process benchmark: make_form_body BYTES FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "form_text.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_form_body BYTES FILE\n");
    return 2;
  }
  std::size_t size = std::strtoull(argv[1], nullptr, 10);
  std::string text = MakeFormText(size, FormMix::kTypical, kTypicalPairSize);
  std::FILE* file = std::fopen(argv[2], "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
      std::fclose(file) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
