// Private: the runtime's error box, shown through WinMessageBox.
#pragma once

#include <string>

namespace pm {
void ShowErrorBox(const std::string& title, const std::string& text);
}
