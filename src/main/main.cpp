#include <cstdio>

namespace main {
int main() {
  std::puts("Quillmere build 93");
  return 0;
}
}  // namespace main

int quillmere_process_entry() { return main::main(); }
