/* The plain C interface between the meter and its desktop module (vostrel-desktop.so). The
 * module holds everything that only a desktop needs (GTK, D-Bus, dbusmenu), so runs without a
 * desktop never map it; the meter keeps the model and hands the module plain snapshots of it.
 * Conventions:
 *  1. Main thread only, in both directions.
 *  2. Texts are NUL-terminated UTF-8 and valid during the call only; the module copies them.
 *  3. Items are numbered by their place in the last snapshot, depth first (a submenu's items
 *     follow their item); a number from an older snapshot may name nothing, and is ignored.
 *  4. Pictures are drawn by the meter into a cairo_t the module owns, in points, origin top left.
 */
#ifndef VOSTREL_DESKTOP_MODULE_ABI_H
#define VOSTREL_DESKTOP_MODULE_ABI_H

#include <cairo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VostrelItem {
  const char* title;
  const char* key;    /* key equivalent, "" for none */
  unsigned modifiers; /* the model's modifier bits: 1<<17 shift, 1<<18 control, 1<<19 option, 1<<20
                         command */
  int parent;         /* the item whose submenu holds this one; -1 for the status menu */
  int state;          /* 0 off, 1 on, -1 mixed */
  int enabled;
  int hidden;
  int separator;
  int has_submenu;
  int has_view;      /* a custom view is shown instead of the title */
  double view_width; /* points */
  double view_height;
  const char* view_label; /* the view's accessibility label */
  int checkable; /* a toggle for its whole life: shows a mark when on, room for one when off */
} VostrelItem;

typedef struct VostrelModel {
  const char* title; /* the status title as text (two lines) */
  const char* tooltip;
  const char* accessibility_label; /* the status item's name for assistive technology */
  const char* accessibility_value; /* what it reads out: the title as text */
  double length;                   /* the status item's width, points */
  double picture_width;            /* the status picture, points */
  double picture_height;
  unsigned picture_serial; /* changes exactly when the picture does */
  const VostrelItem* items;
  int item_count;
  unsigned menu_serial;   /* changes when any item does */
  unsigned layout_serial; /* changes when items come, go or change kind (separator, submenu) */
  unsigned view_serial;   /* changes when a view asks to be redrawn */
} VostrelModel;

typedef struct VostrelHost {
  void* context;
  /* Draws the status picture as the model renders it, black on transparent, at `scale`
     pixels per point; 0 when there is none. */
  int (*draw_picture)(void* context, cairo_t* cr, double scale);
  /* Draws the view of item `item` at its own size; 0 when that item has none. */
  int (*draw_view)(void* context, int item, cairo_t* cr);
  void (*choose)(void* context, int item);
  void (*menu_will_open)(void* context);
  void (*menu_did_close)(void* context);
  /* The view of `item` is on screen somewhere other than the open menu, or no longer. */
  void (*view_shown)(void* context, int item, int shown);
  /* Asks for the whole model again at the end of this wake-up (a new panel needs all of it). */
  void (*refresh)(void* context);
  /* The display is gone and the toolkit cannot go on without it: the meter ends in order (a
     last reading, the usage file saved) and this does not return. */
  void (*lost)(void* context);
} VostrelHost;

typedef struct VostrelFront {
  void* self;
  /* "sni" or "xembed" while shown; "none" while waiting for a panel (or the bus) to appear. */
  const char* (*name)(void* self);
  void (*present)(void* self, const VostrelModel* model);
  void (*show_alert)(void* self, const char* message, const char* informative);
  /* The process is about to end: hand over what is still queued (replies on the bus). */
  void (*finish)(void* self);
} VostrelFront;

#ifdef __cplusplus
}

namespace melvar::host::desktop {
/* `want`: "sni", "xembed" or "auto". Fills `front` and answers 0 when it could start; the
   fronts then dispatch on GLib's default main context, which the meter runs. */
int openDesktopFront(const char* want, const VostrelHost* host, VostrelFront* front);
}  // namespace melvar::host::desktop
#endif

#endif
