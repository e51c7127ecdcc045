// The application mode's user interface as the core's boundary reaches it. On a host that keeps
// the user interface in a module (Linux: drawing, text, the bus listeners and the desktop
// presenters, so that the other modes never map their libraries), the executable holds only this
// interface and reaches the module's object through its one entry, vostrel_user_interface. Both
// sides are built by the same compiler against the same shared C++ runtime, so the interface is
// plain C++.
#ifndef MELVAR_PLATFORM_HOST_APP_USER_INTERFACE_H
#define MELVAR_PLATFORM_HOST_APP_USER_INTERFACE_H

namespace melvar::host {

// The calls keep the meaning and thread rules of the core's boundary functions of the same names.
class UserInterface {
 public:
  virtual void display(const char* title, const char* details, const char* problem) = 0;
  virtual void graph(double down, double up, bool valid) = 0;
  virtual const char* statusTitle() = 0;
  virtual double statusWidth() = 0;
  virtual void run() = 0;
  // Any thread.
  virtual void requestQuit() = 0;

 protected:
  ~UserInterface() = default;  // lives as long as the process
};

// Main thread: the user interface of this process; where it is a module, the first call loads it
// (and a module that cannot be loaded ends the process with status 1, saying why).
UserInterface& userInterface();
// Any thread: asks the user interface to end the application, at once if it is there, else as
// soon as it is.
void requestUserInterfaceQuit();

}  // namespace melvar::host

// The user interface's one entry, defined by platform/ui: in the module, or in a program that
// links the user interface itself (the stub host's meter, tests, benchmarks).
extern "C" melvar::host::UserInterface* vostrel_user_interface(void);

#endif  // MELVAR_PLATFORM_HOST_APP_USER_INTERFACE_H
