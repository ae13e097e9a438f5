#pragma once
// The process entry of the host.
namespace main {
// Splits the command line and runs task mode or a normal start; gives the
// process exit code.
int main();
}  // namespace main
