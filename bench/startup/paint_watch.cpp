// Start-up to first paint of one window, seen from the X server:
//
//   bench-paint-watch ROLE TIMEOUT_S -- PROGRAM [ARG...]
//
// Starts PROGRAM (in a session of its own) and watches the display: the moment a viewable
// top-level window whose WM_WINDOW_ROLE is ROLE appears ("mapped"), and the first moment its
// pixels are not all one colour ("painted": content drawn, not just the background). Prints one
// JSON line {"pid", "mapped_ms", "painted_ms"} (times from the start of PROGRAM) and exits,
// leaving PROGRAM running (its standard output goes to our standard error).
//
//   bench-paint-watch --hold
//
// Stays connected to the display until standard input closes: the X server resets itself each
// time its last client leaves, and a reset between two launches can leave it unresponsive. On timeout the figures missing are null and the exit status is 1.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string role_of(Display* d, Window w) {
  static Atom role_atom = XInternAtom(d, "WM_WINDOW_ROLE", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, role_atom, 0, 256, False, XA_STRING, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
  }
  if (data) XFree(data);
  return out;
}

// The viewable top-level window with the role, or 0. Without a window manager the top-levels are
// children of the root.
Window find_window(Display* d, const std::string& role) {
  Window root_return, parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (role_of(d, children[i]) == role) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

bool painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!img) return false;
  const unsigned long first = XGetPixel(img, 0, 0);
  bool varied = false;
  // Every pixel of every fourth row and column is enough to see text or a picture.
  for (int y = 0; y < img->height && !varied; y += 4) {
    for (int x = 0; x < img->width; x += 4) {
      if (XGetPixel(img, x, y) != first) {
        varied = true;
        break;
      }
    }
  }
  XDestroyImage(img);
  return varied;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // windows may vanish between calls

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--hold") == 0) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    XCloseDisplay(d);
    return 0;
  }
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: bench-paint-watch ROLE TIMEOUT_S -- PROGRAM [ARG...]\n");
    return 2;
  }
  const std::string role = argv[1];
  const double timeout = std::atof(argv[2]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "bench-paint-watch: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);

  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    // The program's output goes to our standard error: our standard output carries only the
    // result line, and a caller reading it until its end must not wait for the program.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execvp(argv[4], argv + 4);
    std::perror("exec");
    _exit(127);
  }
  if (pid < 0) return 2;

  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  double mapped = -1, drawn = -1;
  Window w = 0;
  while (ms() < timeout * 1000) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) break;  // the program ended
    if (!w) {
      w = find_window(d, role);
      if (w) mapped = ms();
    }
    if (w && painted(d, w)) {
      drawn = ms();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto num = [](double v) { return v < 0 ? std::string("null") : std::to_string(v); };
  std::printf("{\"pid\": %d, \"mapped_ms\": %s, \"painted_ms\": %s}\n", pid, num(mapped).c_str(), num(drawn).c_str());
  XCloseDisplay(d);
  return drawn < 0 ? 1 : 0;
}
