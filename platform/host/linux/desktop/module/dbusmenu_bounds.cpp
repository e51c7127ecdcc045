#include "platform/host/linux/desktop/module/dbusmenu_bounds.h"

#include <malloc.h>

#include <set>
#include <string>
#include <string_view>

namespace melvar::host::desktop {
namespace {

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The names once each, in their order, at most kMaxPropertyNames of them.
GVariant* boundedNames(GVariant* names, bool& changed) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  std::set<std::string_view> seen;
  GVariantIter iter;
  g_variant_iter_init(&iter, names);
  const char* name = nullptr;
  size_t total = 0;
  while (g_variant_iter_next(&iter, "&s", &name)) {
    ++total;
    if (seen.size() == kMaxPropertyNames || !seen.insert(name).second) continue;
    g_variant_builder_add(&builder, "s", name);
  }
  changed = changed || seen.size() != total;
  return g_variant_builder_end(&builder);
}

GVariant* boundedIds(GVariant* ids, bool& changed) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
  std::set<gint32> seen;
  GVariantIter iter;
  g_variant_iter_init(&iter, ids);
  gint32 id = 0;
  size_t total = 0;
  while (g_variant_iter_next(&iter, "i", &id)) {
    ++total;
    if (seen.size() == kMaxGroupIds || !seen.insert(id).second) continue;
    g_variant_builder_add(&builder, "i", id);
  }
  changed = changed || seen.size() != total;
  return g_variant_builder_end(&builder);
}

BoundedCall replaced(GDBusMessage* message, GVariant* body) {
  g_variant_ref_sink(body);
  GDBusMessage* copy = g_dbus_message_copy(message, nullptr);
  if (copy == nullptr) {
    g_variant_unref(body);
    return {};
  }
  g_dbus_message_set_body(copy, body);
  g_variant_unref(body);
  return {BoundedCall::Verdict::Replace, copy};
}

// The call as GDBus read it took memory in proportion to its size (a hundred thousand events
// are tens of megabytes of values), freed now but kept by malloc: hand it back. (Values GLib
// made with its slice allocator stay in its caches whatever this does.)
void giveBack() {
  malloc_trim(0);
}

}  // namespace

BoundedCall boundMenuCall(GDBusMessage* message) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), kMenuInterface) != 0) {
    return {};
  }
  const std::string member =
      g_dbus_message_get_member(message) != nullptr ? g_dbus_message_get_member(message) : "";
  GVariant* body = g_dbus_message_get_body(message);
  // A body of another shape is dbusmenu's to refuse; it builds nothing from it.
  if (body == nullptr) return {};
  bool changed = false;
  if (member == "GetLayout" && g_variant_is_of_type(body, G_VARIANT_TYPE("(iias)"))) {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    g_variant_get(body, "(ii@as)", &parent, &depth, &names);
    GVariant* bounded = boundedNames(names, changed);
    g_variant_unref(names);
    GVariant* next = g_variant_new("(ii@as)", parent, depth, bounded);
    if (changed) return replaced(message, next);
    g_variant_unref(g_variant_ref_sink(next));
    return {};
  }
  if (member == "GetGroupProperties" && g_variant_is_of_type(body, G_VARIANT_TYPE("(aias)"))) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(body, "(@ai@as)", &ids, &names);
    GVariant* next =
        g_variant_new("(@ai@as)", boundedIds(ids, changed), boundedNames(names, changed));
    g_variant_unref(ids);
    g_variant_unref(names);
    if (changed) return replaced(message, next);
    g_variant_unref(g_variant_ref_sink(next));
    return {};
  }
  if (member == "AboutToShowGroup" && g_variant_is_of_type(body, G_VARIANT_TYPE("(ai)"))) {
    GVariant* ids = nullptr;
    g_variant_get(body, "(@ai)", &ids);
    GVariant* next = g_variant_new("(@ai)", boundedIds(ids, changed));
    g_variant_unref(ids);
    if (changed) return replaced(message, next);
    g_variant_unref(g_variant_ref_sink(next));
    return {};
  }
  // Each event of a group is acted on (a click chooses its item), so a group past any that a
  // host sends is refused whole rather than half done.
  if (member == "EventGroup" && g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
    GVariant* events = g_variant_get_child_value(body, 0);
    const bool tooMany = g_variant_n_children(events) > kMaxGroupEvents;
    g_variant_unref(events);
    if (tooMany) return {BoundedCall::Verdict::Refuse, nullptr};
  }
  return {};
}

void boundMenuCalls(GDBusConnection* bus) {
  // On GDBus's worker thread: nothing here touches the menu or the model.
  g_dbus_connection_add_filter(
      bus,
      +[](GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
          gpointer) -> GDBusMessage* {
        if (!incoming) return message;
        BoundedCall call = boundMenuCall(message);
        switch (call.verdict) {
          case BoundedCall::Verdict::Pass:
            return message;
          case BoundedCall::Verdict::Replace:
            g_object_unref(message);
            giveBack();
            return call.replacement;
          case BoundedCall::Verdict::Refuse:
            break;
        }
        if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
          GDBusMessage* error =
              g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.LimitsExceeded",
                                              "more than %zu events", kMaxGroupEvents);
          g_dbus_connection_send_message(connection, error, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                         nullptr);
          g_object_unref(error);
        }
        g_object_unref(message);
        giveBack();
        return nullptr;
      },
      nullptr, nullptr);
}

}  // namespace melvar::host::desktop
