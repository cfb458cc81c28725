// The WebKitGTK reference of the shell benchmarks: the least a WebKitGTK program does to show a
// page. One 1024 x 768 window (role "main") holding one web view that loads URI.
//
//   bench-minimal-webview URI            start-up and memory reference (bench/startup/run.sh)
//   bench-minimal-webview --echo URI     command round trip reference (bench/run.sh): the page
//       gets the message handler "bench", which answers every message at once with
//       {"ok":true,"value":"Hello auth2"}, and "result", whose message is printed on standard
//       output before the program ends. The window stays hidden.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

gboolean on_bench(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* answer = jsc_value_new_string(ctx, R"({"ok":true,"value":"Hello auth2"})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

void on_frames(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool echo = argc == 3 && std::strcmp(argv[1], "--echo") == 0;
  const bool camera = argc == 3 && std::strcmp(argv[1], "--camera") == 0;
  if (argc != 2 && !echo && !camera) {
    g_printerr("usage: bench-minimal-webview [--echo | --camera] URI\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_title(GTK_WINDOW(window), "Reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (echo) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_bench), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "result");
    g_signal_connect(content, "script-message-received::result", G_CALLBACK(on_result), nullptr);
  }
  WebKitSettings* settings = webkit_settings_new();
  if (camera) {
    webkit_user_content_manager_register_script_message_handler(content, "frames");
    g_signal_connect(content, "script-message-received::frames", G_CALLBACK(on_frames), nullptr);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    webkit_settings_set_enable_webgl(settings, TRUE);
  }
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  if (camera) g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[argc - 1]);
  // The round trip runs in a hidden window, as in the app's run (its `main` starts hidden).
  if (echo) gtk_widget_show(view);
  else gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
