// The page scheme (app://localhost/...) serves the built pages with the security policy; the asset
// scheme (asset://localhost/<absolute path>) serves local files inside the asset scope. Both answer
// Range requests. Anything refused gets a bare 404.
#include <libsoup/soup.h>

#include <fstream>

#include "host/csp.hpp"
#include "log.hpp"
#include "shell/shell.hpp"

namespace tarnwell_lib::shell {

namespace {

constexpr std::uint64_t kMaxRangeBytes = 4u * 1024u * 1024u;    // one partial answer at most
constexpr std::uint64_t kMaxMemoryBytes = 16u * 1024u * 1024u;  // whole files above this are streamed

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  GInputStream* stream = nullptr;  // owned
  gint64 length = 0;
};

void finish(WebKitURISchemeRequest* request, Reply reply) {
  if (!reply.stream) reply.stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(reply.stream, reply.length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), reply.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(reply.stream);
}

Reply text_reply(int status, const char* reason, const std::string& body) {
  Reply r;
  r.status = status;
  r.reason = reason;
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  r.stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  r.length = static_cast<gint64>(body.size());
  return r;
}

Reply not_found() { return text_reply(404, "Not Found", "Not Found"); }

std::optional<std::string> request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return std::nullopt;
  const char* v = soup_message_headers_get_one(headers, name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> read_bytes(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string data(length, '\0');
  in.read(data.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) return std::nullopt;
  return data;
}

// A file (or the asked part of it) with its type and range headers.
Reply file_reply(const std::filesystem::path& path, const std::optional<std::string>& range_header,
                 std::optional<std::string> whole_content = std::nullopt) {
  std::error_code ec;
  std::uint64_t size = whole_content ? whole_content->size() : std::filesystem::file_size(path, ec);
  if (ec) return not_found();
  Reply r;
  r.content_type = host::mime_type_for(path);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  auto range = host::parse_range(range_header ? std::optional<std::string_view>(*range_header) : std::nullopt, size, kMaxRangeBytes);
  if (range.kind == host::RangeAnswer::Kind::Unsatisfiable) {
    Reply u = text_reply(416, "Range Not Satisfiable", "");
    u.headers.emplace_back("Content-Range", host::content_range_header(range, size));
    return u;
  }
  std::uint64_t offset = 0, length = size;
  if (range.kind == host::RangeAnswer::Kind::Partial) {
    offset = range.range.start;
    length = range.range.length();
    r.status = 206;
    r.reason = "Partial Content";
    r.headers.emplace_back("Content-Range", host::content_range_header(range, size));
  }
  if (whole_content) {
    std::string part = whole_content->substr(offset, length);
    GBytes* bytes = g_bytes_new(part.data(), part.size());
    r.stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  } else if (r.status == 200 && length > kMaxMemoryBytes) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInputStream* in = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    if (!in) return not_found();
    r.stream = G_INPUT_STREAM(in);
  } else {
    auto data = read_bytes(path, offset, length);
    if (!data) return not_found();
    GBytes* bytes = g_bytes_new(data->data(), data->size());
    r.stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  r.length = static_cast<gint64>(length);
  return r;
}

bool view_shows_own_page(WebKitWebView* view) {
  if (!view) return false;
  const char* uri = webkit_web_view_get_uri(view);
  return uri && g_str_has_prefix(uri, "app://");
}

}  // namespace

void Shell::serve_page(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = host::resolve_page_file(folders_.pages, path ? path : "/");
  if (!file) {
    log::info(kTarget, std::string("page request refused: ") + (path ? path : "") + " (" + file.error() + ")");
    finish(request, not_found());
    return;
  }
  auto range = request_header(request, "Range");
  Reply reply;
  const bool html = file->path.extension() == ".html";
  if (html) {
    std::ifstream in(file->path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto hashes = host::inline_script_hashes(content);
    reply = file_reply(file->path, std::nullopt, std::move(content));
    reply.headers.emplace_back("Content-Security-Policy", host::build_csp_header(manifest_, hashes));
  } else {
    reply = file_reply(file->path, range);
    reply.headers.emplace_back("Content-Security-Policy", host::build_csp_header(manifest_));
  }
  reply.headers.emplace_back("Cache-Control", "no-cache");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  finish(request, std::move(reply));
}

void Shell::serve_asset(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  // Refusals carry the CORS header too, so our pages see a plain 404 instead of a network error.
  auto refuse = [request] {
    Reply r = not_found();
    r.headers.emplace_back("Access-Control-Allow-Origin", kPageOrigin);
    finish(request, std::move(r));
  };
  if (!manifest_.asset_protocol_enabled || !view_shows_own_page(webkit_uri_scheme_request_get_web_view(request))) {
    refuse();
    return;
  }
  auto decoded = host::percent_decode(raw ? raw : "");
  Result<std::filesystem::path> file = decoded ? assets_->resolve(*decoded) : Result<std::filesystem::path>(err(decoded.error()));
  if (!file) {
    log::info(kTarget, std::string("asset request refused: ") + (raw ? raw : "") + " (" + file.error() + ")");
    refuse();
    return;
  }
  Reply reply = file_reply(*file, request_header(request, "Range"));
  reply.headers.emplace_back("Access-Control-Allow-Origin", kPageOrigin);
  reply.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  reply.headers.emplace_back("Cache-Control", "no-cache");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  finish(request, std::move(reply));
}

}  // namespace tarnwell_lib::shell
