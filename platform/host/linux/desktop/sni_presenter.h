// The status item as a StatusNotifierItem on the session bus, with its menu served over
// com.canonical.dbusmenu. A dbusmenu menu cannot hold a drawn view, so the graph is an ordinary
// item that opens the graph in a window of its own.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_SNI_PRESENTER_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_SNI_PRESENTER_H

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/linux/desktop/dbusmenu_layout.h"
#include "platform/host/linux/desktop/graph_window.h"
#include "platform/host/linux/desktop/pixmap.h"
#include "platform/host/linux/desktop/square_title.h"
#include "platform/host/linux/desktop/status_model.h"

namespace melvar::host::desktop {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

class SniPresenter {
 public:
  // `failed` runs when the watcher refuses the item; the presenter is then unusable.
  SniPresenter(GDBusConnection* bus, ModelCalls& calls, std::function<void()> failed);
  ~SniPresenter();
  SniPresenter(const SniPresenter&) = delete;
  SniPresenter& operator=(const SniPresenter&) = delete;

  // Exports the item and the menu and registers with the watcher; false when it cannot export.
  bool start();
  void present(const StatusModel& model);
  void showAlert(const char* message, const char* informative);
  void finish();

  // What IconPixmap holds: (width, height, bytes) per size; a new reference.
  GVariant* iconPixmaps() const;
  // The panel's shade as last learnt from the desktop's preferences.
  PanelShade shade() const { return shade_; }

 private:
  static void onMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
                       GVariant*, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onProperty(GDBusConnection*, const char*, const char*, const char*,
                              const char* property, GError**, gpointer self);
  GVariant* property(const std::string& name) const;
  // Runs on GDBus's worker thread for every message in or out; `number` is the presenter's.
  static GDBusMessage* onMessage(GDBusConnection* connection, GDBusMessage* message,
                                 gboolean incoming, gpointer number);
  // On the main thread, before a host's call to the menu is handled: the rows it reads are
  // brought up to date first.
  static gboolean onMenuRead(gpointer number);
  // On the worker thread, for each reply going out.
  static void afterReply(GDBusMessage* reply, unsigned number);
  // Gives the worker thread the item's properties as they now stand, for the reads it answers.
  void shareProperties();
  void emit(const char* signal, GVariant* arguments);
  // A refresh's signals, in order, for one hand-over to GDBus's worker thread.
  void emitTogether(const std::vector<std::pair<const char*, GVariant*>>& signals);
  static void sendFollowers(GDBusConnection* connection, GDBusMessage* message, unsigned number);
  // Every host that reads the item has answered a signal by reading all of it (GetAll).
  bool wholeReadersOnly() const;
  void setLabelsHeld(bool held);
  void applyHeldLabels();
  void menuShown(bool shown);
  void registerItem();
  void registerOnceTheMenuAnswers(int attempt);
  // Reads the watcher's list of items a little later and registers again when this one is not
  // in it.
  void checkListedSoon();
  void checkListed();
  void rebuildMenu(const StatusModel& model);
  // `time`: the X server time of the host's click, 0 when it sent none.
  void activated(int index, guint32 time = 0);
  void watchColourScheme();
  // The portal's colour-scheme value (0 none, 1 dark, 2 light), -1 while it has not answered.
  void setColourScheme(int scheme);
  void renderPixmaps();

  GDBusConnection* bus_;
  ModelCalls& calls_;
  std::function<void()> failed_;
  unsigned number_ = 0;  // this presenter's among the process's, for the worker thread
  std::string busName_;
  guint nameId_ = 0;
  guint objectId_ = 0;
  guint filterId_ = 0;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::vector<DbusmenuRows> rows_;
  std::vector<std::weak_ptr<MenuItem>> items_;  // the model's item behind each of rows_
  unsigned layoutSerial_ = 0;
  unsigned pictureSerial_ = 0;
  unsigned viewSerial_ = 0;
  bool presented_ = false;
  // A host has the menu open (it said so, and has not said it closed): the rows' labels follow
  // every refresh then. Otherwise they wait for the next reader of the menu.
  bool menuShown_ = false;
  bool labelsHeld_ = false;
  std::string label_;
  std::string title_ = "vostrel";
  std::string tooltipTitle_;
  std::string tooltip_;
  // A new tooltip (and, where every host reads the whole item, a new label) not announced yet,
  // and when the last such change was (g_get_monotonic_time).
  bool changesHeld_ = false;
  gint64 changesAnnouncedAt_ = 0;
  static constexpr gint64 kLongestHoldMicros = 30 * G_USEC_PER_SEC;
  SquareLines square_{"-", "-"};
  int colourScheme_ = -1;
  guint portalSignal_ = 0;
  guint unregisteredSignal_ = 0;
  guint checkSource_ = 0;
  guint registerSource_ = 0;
  int menuAttempt_ = 0;
  static constexpr int kMenuAttempts = 40;
  static constexpr guint kMenuRetryMs = 50;
  guint checkSeconds_ = 2;
  PanelShade shade_ = PanelShade::Unknown;
  GVariant* pixmaps_ = nullptr;  // IconPixmap's value, a(iiay)
  std::unique_ptr<GraphWindow> graph_;
  GCancellable* cancellable_ = nullptr;
};

// The one-line label of a two-line title: the lines joined by a space.
std::string oneLineLabel(std::string_view title);
// The panel's shade from the desktop's colour-scheme preference (the portal's "color-scheme":
// 1 dark, 2 light), else from GTK's dark-variant setting in the user's settings.ini, else
// unknown.
PanelShade panelShade(int colourScheme);

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_SNI_PRESENTER_H
