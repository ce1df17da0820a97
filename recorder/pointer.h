// The mouse pointer in the pictures (/C): drawn into the packed picture
// where the last grab found it, blended by its own alpha; the bitmap and
// the bits read from it stay the window's own pels.
#pragma once

#include "capture_surface.h"

// Whether the pointer the last grab found differs from the one the packed
// picture holds (moved, another image, shown or gone).
bool PointerMoved(const CaptureSurface& surface);

// Draws the pointer of the last grab into the freshly packed picture and
// keeps it as the one drawn. [firstLine, firstLine + lines) are the bits'
// lines (bottom row first) that may differ from the last picture, known
// when known is true: widened by the rows of the pointer drawn before and
// of this one where the two differ.
void DrawPointer(CaptureSurface& surface, bool& known, LONG& firstLine, LONG& lines);
