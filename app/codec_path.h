// Where the program's codec modules are looked for, handed to the codec
// registry before any movie is opened.
#pragma once

#include <string>

// The folders, colon-separated, in order: those of VIDLOOM_CODEC_PATH, the
// installed codec folder <prefix>/lib/vidloom/codecs for a program installed
// as <prefix>/bin/vidloom (found from the program's own location; a program
// in a folder not named bin has none), and, when
// the program runs from its build tree, the build's codec folder.
std::string CodecSearchPath();

// Hands CodecSearchPath() to the codec registry.
void HandCodecSearchPath();
