// The core's display calls: the status title as a template picture, the details and problem
// lines, the graph sample and the read-backs for the diagnostics record.
#include "platform/ui/status_display.h"

#include <cmath>
#include <deque>
#include <memory>
#include <string>

#include "platform/host/app/run_loop.h"
#include "platform/host/services.h"
#include "platform/ui/melvar_app.h"

namespace melvar::platform {
namespace {

double measureTitle(const host::AttributedString& title) {
  const auto& width = host::services().textWidth;
  return width ? width(title) : title.size().width;
}

// Titles handed out by statusTitle(). The caller may hold one until control returns to the
// event loop, across a display call that replaces the title in the button, so each is kept until
// the main loop next runs its queued work.
struct HandedOutTitles {
  std::deque<std::string> texts;  // a deque never moves what it already holds
  bool releasePosted = false;
};

HandedOutTitles& handedOutTitles() {
  static HandedOutTitles titles;
  return titles;
}

const char* handOut(const std::string& title) {
  HandedOutTitles& titles = handedOutTitles();
  titles.texts.push_back(title);
  if (!titles.releasePosted) {
    titles.releasePosted = true;
    host::RunLoop::main().post([] {
      HandedOutTitles& handed = handedOutTitles();
      handed.texts.clear();
      handed.releasePosted = false;
    });
  }
  return titles.texts.back().c_str();
}

MelvarApp* liveApp() {
  MelvarApp* app = appDelegate.get();
  return app != nullptr && app->status() ? app : nullptr;
}

void render(MelvarApp& app, const std::string& title) {
  host::StatusBarButton& button = app.status()->button();
  host::AttributedString attributed(title, statusTitleAttributes(button.font()));
  button.setAttributedTitle(attributed);
  const double width = std::ceil(measureTitle(attributed));
  auto image =
      std::make_shared<host::Image>(host::Size{width, kStatusPictureHeight}, /*flipped=*/false,
                                    [attributed](host::GraphicsContext& context, host::Rect rect) {
                                      attributed.drawInRect(context, rect);
                                      return true;
                                    });
  image->setTemplate(true);
  button.setImagePosition(host::ImagePosition::ImageOnly);
  button.setImage(std::move(image));
  app.status()->setLength(width + kStatusItemMargin);
  button.setAccessibilityLabel("vostrel");
  button.setAccessibilityValue(title);
}

}  // namespace

host::TextAttributes statusTitleAttributes(const host::Font& font) {
  host::ParagraphStyle paragraph;
  paragraph.alignment = host::TextAlignment::Right;
  paragraph.minimumLineHeight = kStatusLineHeight;
  paragraph.maximumLineHeight = kStatusLineHeight;
  return host::TextAttributes{font, host::Color::black(), paragraph};
}

void showStatus(const char* title, const char* details, const char* problem) {
  MelvarApp* app = liveApp();
  if (app == nullptr) return;
  const std::string t = title != nullptr ? title : "";
  host::StatusBarButton& button = app->status()->button();
  if (button.attributedTitle().string() != t) render(*app, t);

  std::string d = details != nullptr ? details : "";
  if (app->details() && app->details()->title() != d) app->details()->setTitle(d);
  button.setToolTip(std::move(d));

  const std::string p = problem != nullptr ? problem : "";
  if (app->problem()) {
    app->problem()->setTitle(p);
    app->problem()->setHidden(p.empty());
  }
}

void addGraphSample(double down, double up, bool valid) {
  MelvarApp* app = appDelegate.get();
  if (app != nullptr && app->graph()) app->graph()->addDownload(down, up, valid);
}

const char* statusTitle() {
  MelvarApp* app = liveApp();
  return app != nullptr ? handOut(app->status()->button().attributedTitle().string()) : "";
}

double statusWidth() {
  MelvarApp* app = liveApp();
  return app != nullptr ? app->status()->button().frame().size.width : 0;
}

}  // namespace melvar::platform
