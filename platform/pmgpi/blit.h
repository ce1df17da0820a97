// Private: the window source of a copy.
#pragma once

#include "pmgpi/ps.h"

namespace pm {
// Takes in the window's events so far: size, mapping, destruction.
void FollowWindow(PmPresentationSpace* ps);
// The window's own pixmap (Composite), named again after a change; 0 where
// there is none to read.
xcb_drawable_t SourcePixmap(PmPresentationSpace* ps);
}  // namespace pm
