#include "shell.h"

#include "rtl.h"

// Placeholder until the window services land: says so instead of pretending.
void RunShell() { Raise<Exception>("The window services are not part of this build yet"); }
