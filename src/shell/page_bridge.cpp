// The page side of the bridge (injected at document start into the application's own pages only)
// and the native end that receives its messages and answers every one of them exactly once.
#include <thread>

#include "host/bridge_protocol.hpp"
#include "log.hpp"
#include "shell/shell.hpp"

namespace tarnwell_lib::shell {

namespace {

constexpr const char* kBridgeScript = R"js((function () {
  'use strict';
  if (window.__native) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tarnwell;
  if (!handler) return;
  var label = __LABEL__;
  var listeners = new Map();
  var nextListener = 1;

  function post(message) {
    var text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(new Error('the arguments of ' + message.cmd + ' are not JSON: ' + (e && e.message)));
    }
    var sent;
    try {
      sent = handler.postMessage(text);
    } catch (e) {
      return Promise.reject(new Error(String((e && e.message) || e)));
    }
    return Promise.resolve(sent).then(function (reply) {
      if (typeof reply !== 'string') throw new Error('no answer from the native side for ' + message.cmd);
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw new Error(answer.error);
    });
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string' || cmd === '') return Promise.reject(new Error('invoke needs a command name'));
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return post({ cmd: cmd, bytes: Array.from(bytes) });
    }
    return post({ cmd: cmd, args: args === undefined ? {} : args });
  }

  function listen(event, callback) {
    if (typeof event !== 'string' || typeof callback !== 'function') throw new TypeError('listen(event, callback)');
    var id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return function unlisten() {
      var forEvent = listeners.get(event);
      if (forEvent) {
        forEvent.delete(id);
        if (forEvent.size === 0) listeners.delete(event);
      }
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload === undefined ? null : payload });
  }

  function convertFileSrc(path) {
    if (typeof path !== 'string' || path.charAt(0) !== '/') throw new TypeError('convertFileSrc needs an absolute path');
    return 'asset://localhost' + path.split('/').map(encodeURIComponent).join('/');
  }

  function dispatch(event, payload) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    Array.from(forEvent.values()).forEach(function (callback) {
      try {
        callback({ event: event, payload: payload });
      } catch (e) {
        console.error('listener of ' + event + ' failed:', e);
      }
    });
  }

  var api = Object.freeze({
    invoke: invoke,
    listen: listen,
    emit: emit,
    emitTo: emitTo,
    convertFileSrc: convertFileSrc,
    label: label
  });
  Object.defineProperty(window, '__native', { value: api, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__nativeDispatch', { value: dispatch, enumerable: false, configurable: false, writable: false });

  function linkOf(e) {
    if (e.defaultPrevented || e.button !== 0) return null;
    var link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    return link ? { href: link.href, blank: link.target === '_blank' } : null;
  }
  function openWith(e, cmd, args, href) {
    e.preventDefault();
    invoke(cmd, args).catch(function (err) {
      console.error('Failed to open ' + href + ':', err);
    });
  }

  if (__OPENER_LINKS__) {
    // URL opener: a left click (no Meta or Alt) on a web, mail or phone link that opens a new
    // window (target "_blank", or Ctrl or Shift held) opens it in the desktop's program instead.
    document.addEventListener('click', function (e) {
      var link = linkOf(e);
      if (!link || e.metaKey || e.altKey || !/^(https?:|mailto:|tel:)/i.test(link.href)) return;
      if (!link.blank && !e.ctrlKey && !e.shiftKey) return;
      openWith(e, 'plugin:opener|open_url', { url: link.href }, link.href);
    });
  }
  if (__SHELL_LINKS__) {
    // The shell's open: a link with target "_blank" to a web, mail or phone address that no
    // handler above took opens through the desktop.
    document.addEventListener('click', function (e) {
      var link = linkOf(e);
      if (!link || !link.blank || !/^(https?:\/\/|mailto:|tel:)/i.test(link.href)) return;
      openWith(e, 'plugin:shell|open', { path: link.href }, link.href);
    });
  }
})();
)js";

// Answers one page message once, on the main thread, whatever thread the answer comes from.
// Dropped without an answer, it answers with an error so the page never waits for nothing.
class Responder {
 public:
  Responder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    if (!reply) return;
    std::string text = host::answer_text(err("the call was dropped without an answer"));
    post_main([reply, context, text] { send(reply, context, text); });
  }

  void answer(const Result<Json>& result) {
    WebKitScriptMessageReply* reply = reply_.exchange(nullptr);
    JSCContext* context = context_.exchange(nullptr);
    if (!reply) return;  // answered already
    std::string text = host::answer_text(result);
    on_main([reply, context, text] { send(reply, context, text); });
  }

 private:
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  std::atomic<WebKitScriptMessageReply*> reply_;
  std::atomic<JSCContext*> context_;
};

}  // namespace

std::string bridge_script(const std::string& label, const host::PermissionTable& permissions) {
  std::string script = kBridgeScript;
  auto fill = [&script](const std::string& marker, const std::string& value) {
    script.replace(script.find(marker), marker.size(), value);
  };
  fill("__LABEL__", Json(label).dump());
  fill("__OPENER_LINKS__", permissions.allowed(host::PluginName{"opener", "open_url"}, label) ? "true" : "false");
  fill("__SHELL_LINKS__", permissions.allowed(host::PluginName{"shell", "open"}, label) ? "true" : "false");
  return script;
}

void Shell::handle_page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto responder = std::make_shared<Responder>(reply, jsc_value_get_context(value));
  auto answer = [responder](Result<Json> r) { responder->answer(r); };

  const char* uri = webkit_web_view_get_uri(window.view);
  if (!uri || !g_str_has_prefix(uri, "app://")) {
    answer(err("the native bridge only serves the application's own pages"));
    return;
  }
  if (!jsc_value_is_string(value)) {
    answer(err("malformed bridge message: expected a JSON text"));
    return;
  }
  char* text = jsc_value_to_string(value);
  auto message = host::parse_page_message(text ? text : "");
  g_free(text);
  if (!message) {
    log::warn(kTarget, "refused a message from window " + window.label + ": " + message.error());
    answer(err(message.error()));
    return;
  }

  if (host::is_plugin_command(message->cmd)) {
    auto name = host::parse_plugin_command(message->cmd);
    if (!name) {
      answer(err(name.error()));
      return;
    }
    router_->route(host::ServiceCall{*name, std::move(message->args), message->bytes_payload, window.label, answer});
    return;
  }

  const std::string cmd = message->cmd;
  Call call{cmd, std::move(message->args), message->bytes_payload, window.label, answer};
  bool handled = false;
  try {
    handled = dispatcher_(std::move(call));
  } catch (const std::exception& e) {
    log::error(kTarget, "command " + cmd + " failed: " + e.what());
    answer(err("command " + cmd + " failed: " + e.what()));
    return;
  }
  if (!handled) answer(err(not_found_text(cmd)));
}

}  // namespace tarnwell_lib::shell
