// The program's entry: the runtime's outermost level, the settings, then the
// shell. Exit code 0 after a normal end; an exception ends it with 1.
#include "info.h"
#include "rtl.h"
#include "settings.h"
#include "shell.h"

int main(int argc, char** argv) {
  RunOutermost([&] {
    if (AnswerInformationRequest(argc, argv)) return;
    SetProgramArguments(argc, argv);
    ReadCommandLine();
    RunShell();
  });
  return 0;
}
