// The C entry point lives apart from the `main` namespace, whose name it
// would clash with.
int quillmere_process_entry();
void start_scripted_screen();
int main() {
  start_scripted_screen();
  return quillmere_process_entry();
}
