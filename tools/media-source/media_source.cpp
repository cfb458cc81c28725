// GStreamer source for the application's own schemes, loaded into WebKit's web processes through
// GST_PLUGIN_PATH (set by the shell, together with WEBKIT_GST_ALLOWED_URI_PROTOCOLS). WebKitGTK's
// media player gives app:// and asset:// addresses of <audio> and <video> elements to GStreamer,
// which has no source for them. This element takes them, checks them against the scope the shell
// hands over in TARNWELL_MEDIA_SCOPE (the same page folder and asset scope the scheme handlers
// serve) and reads the file itself with random access, so playback streams and seeks like any
// local file. Anything refused, or no scope at all, fails the address.

// GST_PLUGIN_DEFINE names the package through this macro.
#define PACKAGE "tarnwell"
#include <fcntl.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "host/media_uri.hpp"

namespace {

namespace host = tarnwell_lib::host;

GST_DEBUG_CATEGORY_STATIC(media_debug);

const std::optional<host::MediaScope>& media_scope() {
  static std::optional<host::MediaScope> scope;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* text = std::getenv(host::kMediaScopeVariable);
    if (!text) return;
    auto parsed = host::parse_media_scope(text);
    if (parsed) scope = std::move(*parsed);
    else GST_WARNING("%s", parsed.error().c_str());
  });
  return scope;
}

}  // namespace

extern "C" {

typedef struct _TarnwellMediaSrc {
  GstBaseSrc parent;
  gchar* uri;
  gchar* path;  // the resolved file
  int fd;
  guint64 size;
} TarnwellMediaSrc;

typedef struct _TarnwellMediaSrcClass {
  GstBaseSrcClass parent_class;
} TarnwellMediaSrcClass;

static void tarnwell_media_src_uri_handler_init(gpointer iface, gpointer data);

G_DEFINE_TYPE_WITH_CODE(TarnwellMediaSrc, tarnwell_media_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, tarnwell_media_src_uri_handler_init))

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

enum { PROP_0, PROP_LOCATION };

static TarnwellMediaSrc* self_of(gpointer p) { return reinterpret_cast<TarnwellMediaSrc*>(p); }

static void tarnwell_media_src_finalize(GObject* object) {
  TarnwellMediaSrc* self = self_of(object);
  g_free(self->uri);
  g_free(self->path);
  G_OBJECT_CLASS(tarnwell_media_src_parent_class)->finalize(object);
}

static void tarnwell_media_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  if (id == PROP_LOCATION) g_value_set_string(value, self_of(object)->uri);
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// The file is opened when streaming starts, read-only and only if it is still a regular file.
static gboolean tarnwell_media_src_start(GstBaseSrc* base) {
  TarnwellMediaSrc* self = self_of(base);
  if (!self->path) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No media address was set."), (nullptr));
    return FALSE;
  }
  self->fd = ::open(self->path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (self->fd < 0 || ::fstat(self->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open the media file."), ("%s", self->uri));
    return FALSE;
  }
  self->size = static_cast<guint64>(st.st_size);
  return TRUE;
}

static gboolean tarnwell_media_src_stop(GstBaseSrc* base) {
  TarnwellMediaSrc* self = self_of(base);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

static gboolean tarnwell_media_src_get_size(GstBaseSrc* base, guint64* size) {
  TarnwellMediaSrc* self = self_of(base);
  if (self->fd < 0) return FALSE;
  *size = self->size;
  return TRUE;
}

static gboolean tarnwell_media_src_is_seekable(GstBaseSrc*) { return TRUE; }

static GstFlowReturn tarnwell_media_src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
  TarnwellMediaSrc* self = self_of(base);
  if (offset >= self->size) return GST_FLOW_EOS;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  gsize done = 0;
  while (done < length) {
    const ssize_t n = ::pread(self->fd, map.data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      gst_buffer_unmap(buffer, &map);
      GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read the media file."), ("%s", g_strerror(errno)));
      return GST_FLOW_ERROR;
    }
    if (n == 0) break;
    done += static_cast<gsize>(n);
  }
  gst_buffer_unmap(buffer, &map);
  gst_buffer_resize(buffer, 0, static_cast<gssize>(done));
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + done;
  return done == 0 ? GST_FLOW_EOS : GST_FLOW_OK;
}

static void tarnwell_media_src_init(TarnwellMediaSrc* self) {
  self->uri = nullptr;
  self->path = nullptr;
  self->fd = -1;
  self->size = 0;
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
}

static void tarnwell_media_src_class_init(TarnwellMediaSrcClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = tarnwell_media_src_finalize;
  object_class->get_property = tarnwell_media_src_get_property;
  g_object_class_install_property(object_class, PROP_LOCATION,
                                  g_param_spec_string("location", "Location", "The app:// or asset:// address", nullptr,
                                                      static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Tarnwell media source", "Source/File",
                                        "Reads the application's own app:// and asset:// media", "Tarnwell");
  GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
  base_class->start = tarnwell_media_src_start;
  base_class->stop = tarnwell_media_src_stop;
  base_class->get_size = tarnwell_media_src_get_size;
  base_class->is_seekable = tarnwell_media_src_is_seekable;
  base_class->fill = tarnwell_media_src_fill;
}

static GstURIType tarnwell_media_src_uri_type(GType) { return GST_URI_SRC; }

static const gchar* const* tarnwell_media_src_protocols(GType) {
  static const gchar* protocols[] = {"app", "asset", nullptr};
  return protocols;
}

static gchar* tarnwell_media_src_get_uri(GstURIHandler* handler) { return g_strdup(self_of(handler)->uri); }

static gboolean tarnwell_media_src_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  TarnwellMediaSrc* self = self_of(handler);
  GstState state = GST_STATE_NULL;
  GST_OBJECT_LOCK(self);
  state = GST_STATE(self);
  GST_OBJECT_UNLOCK(self);
  if (state != GST_STATE_NULL && state != GST_STATE_READY) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "the address cannot change while streaming");
    return FALSE;
  }
  const auto& scope = media_scope();
  if (!scope) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_REFERENCE, "no media scope was handed over");
    return FALSE;
  }
  auto file = host::resolve_media_uri(uri ? uri : "", *scope);
  if (!file) {
    GST_INFO_OBJECT(self, "refused %s: %s", uri, file.error().c_str());
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "%s", file.error().c_str());
    return FALSE;
  }
  g_free(self->path);
  self->path = g_strdup(file->c_str());
  g_free(self->uri);
  self->uri = g_strdup(uri);
  return TRUE;
}

static void tarnwell_media_src_uri_handler_init(gpointer iface, gpointer) {
  GstURIHandlerInterface* i = static_cast<GstURIHandlerInterface*>(iface);
  i->get_type = tarnwell_media_src_uri_type;
  i->get_protocols = tarnwell_media_src_protocols;
  i->get_uri = tarnwell_media_src_get_uri;
  i->set_uri = tarnwell_media_src_set_uri;
}

static gboolean plugin_init(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(media_debug, "tarnwellmedia", 0, "Tarnwell media source");
  return gst_element_register(plugin, "tarnwellmediasrc", GST_RANK_PRIMARY, tarnwell_media_src_get_type());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tarnwellmedia, "Media of the application's own schemes",
                  plugin_init, "1.0", "Proprietary", "tarnwell", "https://tarnwell-app.com")

}  // extern "C"
