// libnotify against a notification service of our own on a private session bus: what the
// service receives, and the error text when the service refuses.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/support.hpp"
#include "app_context.hpp"
#include "script/desktop_notification.hpp"

namespace tarnwell_test {
namespace {

namespace dn = tarnwell_lib::script::desktop_notification;
using namespace tarnwell_lib;

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// A notification daemon on its own bus connection and main-loop thread.
class FakeNotificationService {
 public:
  struct Received {
    std::string app_name;
    std::string summary;
    std::string body;
  };

  explicit FakeNotificationService(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeNotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return owns_name_; }
  // Every later Notify is answered with a D-Bus error.
  void refuse() { refuse_ = true; }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void run(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotificationService::on_call, nullptr, nullptr, {}};
    if (conn && info) {
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owns_name_ = code == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotificationService*>(self_ptr);
    const std::string m = method;
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1.0", "1.2"));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "Notify") {
      if (self->refuse_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Full",
                                                   "Too many notifications");
        return;
      }
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                    nullptr);
      {
        std::lock_guard lock(self->mu_);
        self->received_.push_back({app, summary, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::atomic<bool> refuse_{false};
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool owns_name_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<Received> received_;
};

// A private dbus-daemon for one test; its address is the session bus while the test runs.
class PrivateBus {
 public:
  PrivateBus() {
    env_.set("XDG_RUNTIME_DIR", runtime_dir_.path().string());
    env_.set("DISPLAY", std::nullopt);
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
  }
  ~PrivateBus() {
    // libnotify keeps its connection to the session bus for the life of the process: that
    // connection must not end the process when the daemon goes, and g_test_dbus_down() (also run
    // by unref) would wait 30 s for it to be released. Stop the daemon and keep the small object.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
    g_test_dbus_stop(bus_);
  }
  const std::string& address() const { return address_; }

 private:
  TempDir runtime_dir_;
  ScopedEnv env_;
  GTestDBus* bus_ = nullptr;
  std::string address_;
};

// One bus for the whole test: libnotify keeps its first bus connection for the life of the
// process.
TEST(LibnotifyOnABus, TheServiceReceivesTitleAndBodyAndItsRefusalsAreAnswered) {
  PrivateBus bus;
  FakeNotificationService service(bus.address());
  ASSERT_TRUE(service.owns_name());
  auto notifier = dn::make_libnotify_notifier("Tarnwell tests");

  ASSERT_TRUE(notifier->show("Invite Your Friends 👋", "Share TarnwellApp with your colleagues and focus together!").ok());
  ASSERT_TRUE(notifier->show("Bad \xff text", "").ok()) << "text that is not UTF-8 is repaired, not refused";

  const auto got = service.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].app_name, "Tarnwell tests");
  EXPECT_EQ(got[0].summary, "Invite Your Friends 👋");
  EXPECT_EQ(got[0].body, "Share TarnwellApp with your colleagues and focus together!");
  EXPECT_TRUE(g_utf8_validate(got[1].summary.c_str(), -1, nullptr));
  EXPECT_TRUE(got[1].summary.starts_with("Bad ")) << got[1].summary;

  service.refuse();
  auto refused = dn::make_notifications(notifier, []() -> Result<std::shared_ptr<store::Store>> { return err("unused"); });
  AppContext app;
  auto r = refused->send_notification(app, "t", "b");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to show notification: ")) << r.error();
  EXPECT_NE(r.error().find("Too many notifications"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tarnwell_test
