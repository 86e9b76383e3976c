// Whether this process has a display for windows and dialogs.
#pragma once

bool guiAvailable();
void setGuiAvailable(bool available);
