// The C entry point lives apart from the `main` namespace, whose name it
// would clash with.
int quillmere_process_entry();
int main() { return quillmere_process_entry(); }
