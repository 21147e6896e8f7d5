// Bench helper: starts a program, watches its window from the outside as an
// X11 client and reports, in milliseconds since the exec, when its window was
// mapped, when the splash was on screen, when given lines appeared on its
// stderr and when the backend's start page was on screen. Then, after a
// settle time, the resident memory of the program and its descendants, and
// finally closes the window the way a window manager does.
//
//   show_watch [options] -- PROGRAM [ARG ...]
//     --size WxH         resize the window to this size once it is mapped
//     --settle-ms N      wait this long after the page is shown (default 3000)
//     --timeout-ms N     give up after this long (default 30000)
//     --mark NAME=TEXT   report NAME when a stderr line contains TEXT
//     --exclude PREFIX   leave processes whose name starts with PREFIX out of
//                        the memory sums (repeatable)
//     --log FILE         append the program's stderr to FILE
//     --snapshot FILE    write the window as a PPM image when done watching
//
// "Shown" means pixels, not events: the start page has its heading in the
// top band of the window on the dark page background, which the splash (its
// content is centred) never has. A band that is mostly background and holds
// text in the page's accent green or light grey counts; a blank white or
// black window does not. The window's pixels are read only where the X server
// reports damage, so watching costs the program under test next to nothing.
//
// Output: "key value" lines (a time of -1 means never). Memory: a
// "proc PID NAME PSS_KIB RSS_KIB" line per process, then the sums pss_kib and
// rss_kib, and unique_kib, the distinct physical pages the processes hold
// together: what the tree occupies on its own, whatever else runs (reading
// page frames needs root). Exit status 0 when the page was shown.

#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_MARKS 8
#define MAX_EXCLUDES 8
#define MAX_PROCS 64

// The start page's background (#0f1419) and what counts as text on it.
static const int kBackground[3] = {0x0f, 0x14, 0x19};

struct Mark {
  const char* name;
  const char* text;
  double at_ms;
};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int ignore_x_errors(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

static long window_pid(Display* display, Window window) {
  Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != NULL) {
    if (count == 1) pid = (long)*(unsigned long*)data;
    XFree(data);
  }
  return pid;
}

// The mapped top-level window that belongs to pid, or 0.
static Window find_window(Display* display, pid_t pid) {
  Window root_return, parent, found = 0;
  Window* children = NULL;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (window_pid(display, children[i]) == (long)pid) found = children[i];
  }
  if (children != NULL) XFree(children);
  return found;
}

static void pixel_rgb(XImage* image, int x, int y, int rgb[3]) {
  unsigned long pixel;
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
    pixel = *(uint32_t*)(image->data + (size_t)y * image->bytes_per_line + (size_t)x * 4);
  } else {
    pixel = XGetPixel(image, x, y);
  }
  rgb[0] = (int)((pixel & image->red_mask) >> 16);
  rgb[1] = (int)((pixel & image->green_mask) >> 8);
  rgb[2] = (int)(pixel & image->blue_mask);
}

static int near_background(const int rgb[3]) {
  return abs(rgb[0] - kBackground[0]) + abs(rgb[1] - kBackground[1]) + abs(rgb[2] - kBackground[2]) <= 24;
}

// The heading is in the accent green (#4ade80); body text is light grey.
static int is_text(const int rgb[3]) {
  const int light = rgb[0] > 150 && rgb[1] > 150 && rgb[2] > 150;
  const int accent = rgb[1] > 150 && rgb[1] - rgb[0] > 50;
  return light || accent;
}

// Counts pixels of the rectangle: near the background, text, and in total.
static int sample(Display* display, Window window, int x, int y, int width, int height, long counts[3]) {
  XImage* image = XGetImage(display, window, x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (image == NULL) return 0;
  counts[0] = counts[1] = 0;
  counts[2] = (long)width * height;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      int rgb[3];
      pixel_rgb(image, column, row, rgb);
      if (near_background(rgb)) ++counts[0];
      if (is_text(rgb)) ++counts[1];
    }
  }
  XDestroyImage(image);
  return 1;
}

// Mostly page background with some non-background content: the splash in
// the centre, the start page's heading at the top.
static int content_on_background(const long counts[3], int need_text) {
  const long others = counts[2] - counts[0];
  if (counts[0] * 10 < counts[2] * 8) return 0;
  return need_text ? counts[1] >= 30 : others >= 30;
}

static void write_snapshot(Display* display, Window window, const char* path) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return;
  XImage* image =
      XGetImage(display, window, 0, 0, (unsigned)attributes.width, (unsigned)attributes.height, AllPlanes, ZPixmap);
  FILE* file = image != NULL ? fopen(path, "wb") : NULL;
  if (file != NULL) {
    fprintf(file, "P6\n%d %d\n255\n", attributes.width, attributes.height);
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        int rgb[3];
        pixel_rgb(image, x, y, rgb);
        fputc(rgb[0], file);
        fputc(rgb[1], file);
        fputc(rgb[2], file);
      }
    }
    fclose(file);
  }
  if (image != NULL) XDestroyImage(image);
}

static void close_window(Display* display, Window window) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

static int read_text(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = read(fd, buffer, size - 1);
  close(fd);
  if (got <= 0) return 0;
  buffer[got] = '\0';
  return 1;
}

static pid_t parent_of(pid_t pid) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  if (!read_text(path, text, sizeof text)) return -1;
  // The name may hold spaces and parentheses; the fields follow the last ")".
  const char* end = strrchr(text, ')');
  if (end == NULL) return -1;
  char state;
  int parent;
  if (sscanf(end + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

static long smaps_field(const char* text, const char* name) {
  const char* at = strstr(text, name);
  return at != NULL ? strtol(at + strlen(name), NULL, 10) : 0;
}

// A set of page frame numbers (open addressing; 0 marks a free slot, and
// frame 0 is never handed to a process).
struct FrameSet {
  uint64_t* slots;
  size_t capacity;
  size_t count;
};

static void frame_set_add(struct FrameSet* set, uint64_t frame) {
  if (set->count * 2 >= set->capacity) {
    struct FrameSet bigger = {calloc(set->capacity * 2, sizeof(uint64_t)), set->capacity * 2, 0};
    if (bigger.slots == NULL) return;
    for (size_t i = 0; i < set->capacity; ++i) {
      if (set->slots[i] != 0) frame_set_add(&bigger, set->slots[i]);
    }
    free(set->slots);
    *set = bigger;
  }
  size_t at = (size_t)((frame * 0x9E3779B97F4A7C15ull) >> 20) & (set->capacity - 1);
  while (set->slots[at] != 0) {
    if (set->slots[at] == frame) return;
    at = (at + 1) & (set->capacity - 1);
  }
  set->slots[at] = frame;
  ++set->count;
}

// Adds the physical frames of every resident page of pid (needs root: the
// kernel hides frame numbers from others). Only mappings with resident pages
// are read; the JavaScript engine reserves far more address space than it
// uses.
static void add_resident_frames(pid_t pid, struct FrameSet* set) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps", (int)pid);
  FILE* smaps = fopen(path, "r");
  snprintf(path, sizeof path, "/proc/%d/pagemap", (int)pid);
  const int pagemap = open(path, O_RDONLY | O_CLOEXEC);
  if (smaps == NULL || pagemap < 0) {
    if (smaps != NULL) fclose(smaps);
    if (pagemap >= 0) close(pagemap);
    return;
  }
  const long page = sysconf(_SC_PAGESIZE);
  char line[512];
  unsigned long start = 0, end = 0;
  static uint64_t entries[4096];
  while (fgets(line, sizeof line, smaps) != NULL) {
    unsigned long a, b;
    // Mapping lines start "start-end "; field lines never parse as that.
    if (sscanf(line, "%lx-%lx ", &a, &b) == 2) {
      start = a;
      end = b;
      continue;
    }
    long rss;
    if (sscanf(line, "Rss: %ld kB", &rss) != 1 || rss == 0) continue;
    for (unsigned long at = start; at < end;) {
      const size_t want =
          (size_t)((end - at) / (unsigned long)page) < 4096 ? (size_t)((end - at) / (unsigned long)page) : 4096;
      const ssize_t got = pread(pagemap, entries, want * sizeof(uint64_t), (off_t)(at / (unsigned long)page * 8));
      if (got <= 0) break;
      const size_t count = (size_t)got / sizeof(uint64_t);
      for (size_t i = 0; i < count; ++i) {
        const uint64_t frame = entries[i] & ((1ull << 55) - 1);
        if ((entries[i] >> 63) & 1 && frame != 0) frame_set_add(set, frame);
      }
      at += count * (unsigned long)page;
    }
  }
  fclose(smaps);
  close(pagemap);
}

// PSS and RSS of root and every descendant, except processes whose name
// starts with one of the excluded prefixes (and their descendants).
static void report_memory(pid_t root, const char* const* excludes, int exclude_count) {
  pid_t members[MAX_PROCS];
  int member_count = 0;
  members[member_count++] = root;
  // Descendants: repeat until no new child of a member turns up.
  for (int grew = 1; grew && member_count < MAX_PROCS;) {
    grew = 0;
    DIR* proc = opendir("/proc");
    if (proc == NULL) break;
    struct dirent* entry;
    while ((entry = readdir(proc)) != NULL && member_count < MAX_PROCS) {
      if (!isdigit((unsigned char)entry->d_name[0])) continue;
      const pid_t pid = (pid_t)atoi(entry->d_name);
      int known = 0;
      for (int i = 0; i < member_count; ++i) known |= members[i] == pid;
      if (known) continue;
      const pid_t parent = parent_of(pid);
      for (int i = 0; i < member_count; ++i) {
        if (members[i] != parent) continue;
        char path[64], name[64] = "";
        snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
        read_text(path, name, sizeof name);
        name[strcspn(name, "\n")] = '\0';
        int excluded = 0;
        for (int e = 0; e < exclude_count; ++e) excluded |= strncmp(name, excludes[e], strlen(excludes[e])) == 0;
        if (!excluded) {
          members[member_count++] = pid;
          grew = 1;
        }
        break;
      }
    }
    closedir(proc);
  }
  long pss_total = 0, rss_total = 0;
  struct FrameSet frames = {calloc(1 << 16, sizeof(uint64_t)), 1 << 16, 0};
  for (int i = 0; i < member_count; ++i) {
    char path[64], name[64] = "", text[4096];
    snprintf(path, sizeof path, "/proc/%d/comm", (int)members[i]);
    read_text(path, name, sizeof name);
    name[strcspn(name, "\n")] = '\0';
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)members[i]);
    if (!read_text(path, text, sizeof text)) continue;
    const long pss = smaps_field(text, "\nPss:");
    const long rss = smaps_field(text, "\nRss:");
    printf("proc %d %s %ld %ld\n", (int)members[i], name, pss, rss);
    pss_total += pss;
    rss_total += rss;
    add_resident_frames(members[i], &frames);
  }
  printf("pss_kib %ld\nrss_kib %ld\nunique_kib %ld\nprocs %d\n", pss_total, rss_total,
         (long)frames.count * sysconf(_SC_PAGESIZE) / 1024, member_count);
  free(frames.slots);
}

struct LineReader {
  int fd;
  FILE* log;
  char buffer[8192];
  size_t used;
};

// Reads what the program wrote to stderr so far and timestamps marked lines.
static void drain(struct LineReader* reader, double t0, struct Mark* marks, int mark_count) {
  for (;;) {
    const ssize_t got = read(reader->fd, reader->buffer + reader->used, sizeof reader->buffer - 1 - reader->used);
    if (got <= 0) return;
    const double at = now_ms() - t0;
    if (reader->log != NULL) fwrite(reader->buffer + reader->used, 1, (size_t)got, reader->log);
    reader->used += (size_t)got;
    reader->buffer[reader->used] = '\0';
    char* start = reader->buffer;
    char* newline;
    while ((newline = strchr(start, '\n')) != NULL) {
      *newline = '\0';
      for (int i = 0; i < mark_count; ++i) {
        if (marks[i].at_ms < 0 && strstr(start, marks[i].text) != NULL) marks[i].at_ms = at;
      }
      start = newline + 1;
    }
    reader->used = strlen(start);
    memmove(reader->buffer, start, reader->used);
    // A line longer than the buffer is dropped rather than split.
    if (reader->used == sizeof reader->buffer - 1) reader->used = 0;
  }
}

static void sleep_ms(double ms) {
  struct timespec pause = {(time_t)(ms / 1000), (long)((ms - (time_t)(ms / 1000) * 1000) * 1e6)};
  nanosleep(&pause, NULL);
}

static void usage(void) {
  fprintf(stderr,
          "usage: show_watch [--size WxH] [--settle-ms N] [--timeout-ms N] [--mark NAME=TEXT] "
          "[--exclude PREFIX] [--log FILE] [--snapshot FILE] -- PROGRAM [ARG ...]\n");
  exit(2);
}

int main(int argc, char** argv) {
  int width = 0, height = 0;
  double settle_ms = 3000, timeout_ms = 30000;
  struct Mark marks[MAX_MARKS];
  int mark_count = 0;
  const char* excludes[MAX_EXCLUDES];
  int exclude_count = 0;
  const char* log_path = NULL;
  const char* snapshot_path = NULL;
  int arg = 1;
  for (; arg < argc; ++arg) {
    if (strcmp(argv[arg], "--") == 0) {
      ++arg;
      break;
    }
    if (arg + 1 >= argc) usage();
    const char* value = argv[arg + 1];
    if (strcmp(argv[arg], "--size") == 0) {
      if (sscanf(value, "%dx%d", &width, &height) != 2) usage();
    } else if (strcmp(argv[arg], "--settle-ms") == 0) {
      settle_ms = atof(value);
    } else if (strcmp(argv[arg], "--timeout-ms") == 0) {
      timeout_ms = atof(value);
    } else if (strcmp(argv[arg], "--mark") == 0 && mark_count < MAX_MARKS) {
      char* copy = strdup(value);
      char* equals = strchr(copy, '=');
      if (equals == NULL) usage();
      *equals = '\0';
      marks[mark_count++] = (struct Mark){copy, equals + 1, -1};
    } else if (strcmp(argv[arg], "--exclude") == 0 && exclude_count < MAX_EXCLUDES) {
      excludes[exclude_count++] = value;
    } else if (strcmp(argv[arg], "--log") == 0) {
      log_path = value;
    } else if (strcmp(argv[arg], "--snapshot") == 0) {
      snapshot_path = value;
    } else {
      usage();
    }
    ++arg;
  }
  if (arg >= argc) usage();

  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "show_watch: cannot open display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  // Orphans of the program (a backend it failed to stop) come to us, so
  // nothing outlives the measurement.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  const double t0 = now_ms();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    setpgid(0, 0);
    dup2(pipe_fds[1], STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    execvp(argv[arg], argv + arg);
    _exit(127);
  }
  close(pipe_fds[1]);
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  struct LineReader reader = {pipe_fds[0], log_path ? fopen(log_path, "a") : NULL, {0}, 0};

  // The window is looked for until it is mapped; after that its pixels are
  // read only after the X server reports damage to the band or the centre.
  Window window = 0;
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fprintf(stderr, "show_watch: the X server has no DAMAGE extension\n");
    kill(-child, SIGKILL);
    return 2;
  }
  Damage damage = 0;
  XWindowAttributes attributes = {0};
  double mapped_at = -1, splash_at = -1, shown_at = -1;
  int status = 0, exited = 0;
  int band_dirty = 0, centre_dirty = 0;
  const int band_top = 8, band_height = 100;
  while (now_ms() - t0 < timeout_ms) {
    drain(&reader, t0, marks, mark_count);
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = 1;
      break;
    }
    if (window == 0) {
      window = find_window(display, child);
      if (window != 0) {
        mapped_at = now_ms() - t0;
        if (width > 0) XResizeWindow(display, window, (unsigned)width, (unsigned)height);
        damage = XDamageCreate(display, window, XDamageReportRawRectangles);
        XSync(display, False);
        band_dirty = centre_dirty = 1;
      } else {
        sleep_ms(2);
        continue;
      }
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != damage_event + XDamageNotify) continue;
      const XDamageNotifyEvent* notify = (const XDamageNotifyEvent*)&event;
      const int top = notify->area.y, bottom = notify->area.y + notify->area.height;
      if (top < band_top + band_height && bottom > band_top) band_dirty = 1;
      if (top < notify->geometry.height / 2 + 60 && bottom > notify->geometry.height / 2 - 60) centre_dirty = 1;
    }
    if ((band_dirty || centre_dirty) && XGetWindowAttributes(display, window, &attributes) && attributes.width > 200 &&
        attributes.height > 200) {
      long counts[3];
      if (band_dirty && sample(display, window, 0, band_top, attributes.width, band_height, counts) &&
          content_on_background(counts, 1)) {
        shown_at = now_ms() - t0;
        break;
      }
      if (centre_dirty && splash_at < 0 &&
          sample(display, window, attributes.width / 2 - 80, attributes.height / 2 - 60, 160, 120, counts) &&
          content_on_background(counts, 0)) {
        splash_at = now_ms() - t0;
      }
      band_dirty = centre_dirty = 0;
    }
    struct pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {reader.fd, POLLIN, 0}};
    poll(fds, 2, 20);
  }
  if (damage != 0) XDamageDestroy(display, damage);

  if (snapshot_path != NULL && window != 0) write_snapshot(display, window, snapshot_path);
  printf("mapped_ms %.1f\nsplash_ms %.1f\nshown_ms %.1f\n", mapped_at, splash_at, shown_at);
  if (shown_at >= 0) {
    const double until = now_ms() + settle_ms;
    while (now_ms() < until) {
      drain(&reader, t0, marks, mark_count);
      sleep_ms(20);
    }
    report_memory(child, excludes, exclude_count);
  }
  drain(&reader, t0, marks, mark_count);
  for (int i = 0; i < mark_count; ++i) printf("%s_ms %.1f\n", marks[i].name, marks[i].at_ms);
  fflush(stdout);

  // Close as a window manager would; then insist.
  if (!exited) {
    if (window != 0) close_window(display, window);
    const double until = now_ms() + 5000;
    while (!exited && now_ms() < until) {
      drain(&reader, t0, marks, mark_count);
      if (waitpid(child, &status, WNOHANG) == child)
        exited = 1;
      else
        sleep_ms(10);
    }
    if (!exited) {
      printf("close_ignored 1\n");
      kill(-child, SIGTERM);
      sleep_ms(500);
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
    }
  }
  kill(-child, SIGKILL);
  // Whatever the program left behind was handed to us: end and reap it.
  for (int round = 0; round < 50; ++round) {
    const pid_t reaped = waitpid(-1, NULL, WNOHANG);
    if (reaped > 0) continue;
    if (reaped < 0 && errno == ECHILD) break;
    DIR* proc = opendir("/proc");
    if (proc != NULL) {
      struct dirent* entry;
      while ((entry = readdir(proc)) != NULL) {
        if (isdigit((unsigned char)entry->d_name[0]) && parent_of(atoi(entry->d_name)) == getpid()) {
          kill(atoi(entry->d_name), SIGKILL);
        }
      }
      closedir(proc);
    }
    sleep_ms(20);
  }
  if (reader.log != NULL) fclose(reader.log);
  XCloseDisplay(display);
  return shown_at >= 0 ? 0 : 1;
}
