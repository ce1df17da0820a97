// Private: the window source of a copy.
#pragma once

#include "capture/ps.h"

namespace pm {
// Takes in the window's events so far: size, mapping, destruction.
void FollowWindow(PmPresentationSpace* ps);
// False while a window shown again has not been drawn into by its client:
// its content is undefined, and the copy is left out. Call once per copy.
bool ShowsContent(PmPresentationSpace* ps);
// Redirects the window where anything may now hide a part of it, and ends
// the redirection where nothing does; a switch asks for a whole copy.
void ChooseForm(PmPresentationSpace* ps);
// The window's own pixmap (Composite), named again after a change; 0 where
// there is none to read.
xcb_drawable_t SourcePixmap(PmPresentationSpace* ps);
// Takes the reply of a copy still outstanding on the bitmap, so that its
// pels are the window's. A copy that failed (the window went away
// meanwhile) leaves the pels as they were.
void FinishCopy(PmBitmap* bm);
// Drops the reply of an outstanding copy unread (the bitmap goes away).
void DiscardCopy(PmBitmap* bm);
}  // namespace pm
