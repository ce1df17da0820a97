// The program's entry: the runtime's outermost level, the settings, then the
// shell. Exit code 0 after a normal end; an exception ends it with 1.
#include "rtl.h"
#include "settings.h"
#include "shell.h"

int main(int argc, char** argv) {
  RunOutermost([&] {
    SetProgramArguments(argc, argv);
    ReadCommandLine();
    RunShell();
  });
  return 0;
}
