/*
 * Linux half of the process set-up; two of its steps have nothing to do here.
 */
#include "app/app.h"

#include <gtk/gtk.h>
#include <signal.h>

#include "host/guistate.h"

namespace vxshell {

namespace app_os {

void startWinsock() {}

void processSetup() {
  // By default, writing to a closed socket would end the process.
  signal(SIGPIPE, SIG_IGN);
  gdk_set_allowed_backends("x11");
  setGuiAvailable(gtk_init_check(nullptr, nullptr));
}

void raiseTimerResolution() {}

}  // namespace app_os

}  // namespace vxshell
