// What the desktop's presenters show, and how they answer: the status item's texts and its
// menu's own items as the model holds them, read at the end of a wake-up, and the model's calls
// that carry a person's clicks back. The presenters keep no copy of an item: they read it here
// and compare with what they last sent.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_STATUS_MODEL_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_STATUS_MODEL_H

#include <cairo.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host/app/menu.h"
#include "platform/host/gfx/graphics.h"

namespace melvar::host::desktop {

struct StatusModel {
  // An item of the status menu or of a submenu, depth first (a submenu's items follow its
  // item). Not the documentation picture's host::MenuRow: this is the model's own item.
  struct Row {
    std::shared_ptr<MenuItem> item;
    int parent = -1;  // the row whose submenu holds this one; -1 for the status menu
  };

  std::string title;  // the status title as text (two lines)
  std::string tooltip;
  std::string accessibilityLabel;  // the status item's name for assistive technology
  std::string accessibilityValue;  // what it reads out: the title as text
  double length = 0;               // the status item's width, points
  Size picture;                    // the status picture, points
  unsigned pictureSerial = 0;      // changes exactly when the picture does
  std::vector<Row> rows;
  unsigned layoutSerial = 0;  // changes when rows come, go or change kind (separator, submenu)
  unsigned viewSerial = 0;    // changes when a view asks to be redrawn
};

// The model's state of an item as a row shows it: 1 on, 0 off, -1 mixed.
inline int stateNumber(const MenuItem& item) {
  return item.state() == ControlState::On ? 1 : item.state() == ControlState::Mixed ? -1 : 0;
}

// The meter as the presenters call it, on the main thread.
class ModelCalls {
 public:
  virtual ~ModelCalls() = default;
  // Draws the status picture as the model renders it, black on transparent, at `scale` pixels
  // per point; false when there is none.
  virtual bool drawPicture(cairo_t* cr, double scale) = 0;
  // Draws `view` at its own size.
  virtual void drawView(View& view, cairo_t* cr) = 0;
  virtual void choose(const std::shared_ptr<MenuItem>& item) = 0;
  virtual void menuWillOpen() = 0;
  virtual void menuDidClose() = 0;
  // `view` is on screen somewhere other than the open menu, or no longer.
  virtual void viewShown(View& view, bool shown) = 0;
  // Asks for the whole model again at the end of this wake-up (a new panel needs all of it).
  virtual void refresh() = 0;
  // The display is gone and the toolkit cannot go on without it: the meter ends in order (a
  // last reading, the usage file saved) and this does not return.
  virtual void lost() = 0;
};

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_STATUS_MODEL_H
