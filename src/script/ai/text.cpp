// Text helpers of the coach engine that need no model: UTF-8 checks and repair, quoting for
// messages, stop-marker cuts and the token rendering rules.
#include <llama.h>

#include <cstdio>
#include <string>
#include <vector>

#include "script/ai/agent.hpp"

namespace tarnwell_lib::script::ai::agent {

namespace {

// One step of UTF-8 decoding at `i`.
struct Step {
  enum class Kind { Char, Invalid, Incomplete } kind;
  char32_t cp = 0;
  std::size_t len = 0;  // bytes of the character, or of the invalid sequence
};

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

Step decode(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return {Step::Kind::Char, b0, 1};
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {Step::Kind::Invalid, 0, 1};
  }
  char32_t cp = b0 & (width == 2 ? 0x1F : width == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {Step::Kind::Incomplete, 0, s.size() - i};
    const unsigned char b = at(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) return {Step::Kind::Invalid, 0, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Step::Kind::Char, cp, width};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

// Characters written as \u{hex} inside quotes: controls, format characters, line and paragraph
// separators, spaces other than U+0020, private use, non-characters and the common combining
// marks. Unassigned code points are not tracked and are written as themselves.
bool needs_unicode_escape(char32_t cp) {
  if (cp < 0x20 || in(cp, 0x7F, 0x9F)) return true;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || in(cp, 0x2000, 0x200F) || in(cp, 0x2028, 0x202F) ||
      in(cp, 0x205F, 0x206F) || cp == 0x3000 || cp == 0xFEFF || in(cp, 0xFFF9, 0xFFFB))
    return true;
  if (in(cp, 0x0600, 0x0605) || cp == 0x061C || cp == 0x06DD || cp == 0x070F || cp == 0x180E) return true;
  if (in(cp, 0x0300, 0x036F) || in(cp, 0x0483, 0x0489) || in(cp, 0x1AB0, 0x1AFF) || in(cp, 0x1DC0, 0x1DFF) ||
      in(cp, 0x20D0, 0x20FF) || in(cp, 0xFE00, 0xFE0F) || in(cp, 0xFE20, 0xFE2F) || in(cp, 0xE0000, 0xE01EF))
    return true;
  if (in(cp, 0xE000, 0xF8FF) || in(cp, 0xF0000, 0x10FFFF)) return true;
  if (in(cp, 0xFDD0, 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return true;
  return false;
}

void append_escaped(std::string& out, char32_t cp) {
  switch (cp) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (needs_unicode_escape(cp)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out += buf;
    return;
  }
  append_utf8(out, cp);
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

Result<void> check_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = decode(bytes, i);
    if (st.kind == Step::Kind::Incomplete) {
      return err("incomplete utf-8 byte sequence from index " + std::to_string(i));
    }
    if (st.kind == Step::Kind::Invalid) {
      return err("invalid utf-8 sequence of " + std::to_string(st.len) + " bytes from index " + std::to_string(i));
    }
    i += st.len;
  }
  return ok();
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = decode(bytes, i);
    if (st.kind == Step::Kind::Char) {
      out.append(bytes.substr(i, st.len));
    } else {
      out += kReplacement;
    }
    i += st.len;
  }
  return out;
}

std::string debug_quote(std::string_view bytes, bool lossy) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = decode(bytes, i);
    if (st.kind == Step::Kind::Char) {
      append_escaped(out, st.cp);
    } else if (lossy) {
      append_escaped(out, 0xFFFD);
    } else {
      for (std::size_t k = 0; k < st.len; ++k) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(bytes[i + k]));
        out += buf;
      }
    }
    i += st.len;
  }
  out += '"';
  return out;
}

std::string size_mb(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

bool cut_at_stop_marker(std::string& output) {
  for (const std::string_view marker : kStopMarkers) {
    const auto pos = output.find(marker);
    if (pos != std::string::npos) {
      output.resize(pos);
      return true;
    }
  }
  return false;
}

Result<std::string> render_token(const TokenFacts& facts, const PieceReader& read_piece) {
  if (facts.is_newline) return std::string("\n");
  const std::uint32_t a = facts.attrs;
  const bool control = (a & LLAMA_TOKEN_ATTR_CONTROL) != 0;
  if (a == LLAMA_TOKEN_ATTR_UNDEFINED ||
      (a & (LLAMA_TOKEN_ATTR_UNKNOWN | LLAMA_TOKEN_ATTR_UNUSED | LLAMA_TOKEN_ATTR_BYTE)) != 0 ||
      (control && (facts.is_bos || facts.is_eos))) {
    return std::string();
  }
  std::vector<char> buffer(8);
  std::int32_t n = read_piece(buffer.data(), static_cast<std::int32_t>(buffer.size()));
  if (n < 0) {
    buffer.assign(static_cast<std::size_t>(-static_cast<std::int64_t>(n)), '\0');
    n = read_piece(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    if (n < 0) return err("Insufficient Buffer Space " + std::to_string(n));
  }
  if (n == 0) return err("Unknown Token Type");
  std::string piece(buffer.data(), static_cast<std::size_t>(n));
  if (auto utf8 = check_utf8(piece); !utf8) return err("FromUtf8Error " + utf8.error());
  return piece;
}

}  // namespace tarnwell_lib::script::ai::agent
