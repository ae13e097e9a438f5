// The C entry point lives apart from the `main` namespace, whose name it
// would clash with.
int quillmere_process_entry();
void start_standins();
int main() {
  start_standins();
  return quillmere_process_entry();
}
