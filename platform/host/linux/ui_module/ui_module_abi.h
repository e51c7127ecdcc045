/* The plain C interface between the meter and its user-interface module (vostrel-ui.so).
 *
 * The module holds the application mode: the menu-bar code, drawing and text, the system's
 * news and the desktop bridge, with the libraries they need (Cairo, Pango, fontconfig, GLib,
 * GIO). The executable holds the core and the counting, so that `-sample` and `-login-status`
 * never map those libraries; only the application mode loads the module.
 *
 * Each side has a C++ runtime of its own, so nothing but these plain calls crosses: no C++
 * object, no exception. The calls keep the meaning and the thread rules of the core's boundary
 * functions of the same names.
 */
#ifndef VOSTREL_UI_MODULE_ABI_H
#define VOSTREL_UI_MODULE_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

#define VOSTREL_UI_ABI 2
#define VOSTREL_UI_OPEN "vostrel_ui_open"
#define VOSTREL_UI_FILE "vostrel-ui.so"

/* What the module calls in the executable. */
typedef struct VostrelCoreCalls {
  void (*tick)(int reset);
  void (*set_mode)(int mode);
  void (*save)(void);
  /* What may follow the next readings: 0 more readings, 1 a stop of socket statistics, 2 a stop
   * that keeps the flows (display sleep). */
  void (*stop_may_follow)(int next);
} VostrelCoreCalls;

/* What the executable calls in the module. */
typedef struct VostrelUiCalls {
  void (*display)(const char* title, const char* details, const char* problem);
  void (*graph)(double down, double up, int valid);
  const char* (*status_title)(void);
  double (*status_width)(void);
  void (*run)(void);
  void (*request_quit)(void);
} VostrelUiCalls;

/* Called once, on the main thread. The module keeps `core` (which must outlive it) and fills
 * `ui`; 0 on success, non-zero when it speaks another version of this interface. */
typedef int (*VostrelUiOpen)(int abi, const VostrelCoreCalls* core, VostrelUiCalls* ui);

#ifdef __cplusplus
}
#endif

#endif /* VOSTREL_UI_MODULE_ABI_H */
