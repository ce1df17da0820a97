// The program's entry: the runtime's outermost level, the settings, then the
// shell. Exit code 0 after a normal end; an exception ends it with 1.
#include "codec_path.h"
#include "info.h"
#include "rtl.h"
#include "settings.h"
#include "shell.h"

int main(int argc, char** argv) {
  RunOutermost([&] {
    if (AnswerInformationRequest(argc, argv)) return;
    SetProgramArguments(argc, argv);
    ReadCommandLine();
    HandCodecSearchPath();
    RunShell();
  });
  return 0;
}
