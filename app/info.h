// What the program says about itself instead of recording: --help (or -h),
// --version and --list (the windows it can find), each only as the one
// argument, so that every other command line keeps its meaning; a file
// named "--help" is still recorded into as "./--help".
#pragma once

// Answers such a request on standard output and returns true; returns false,
// doing nothing, for any other command line. --list raises Exception when no
// display can be reached.
bool AnswerInformationRequest(int argc, char** argv);
