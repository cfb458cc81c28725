// The content security policy header and the inline-script hashes added to it.
#include <gtest/gtest.h>

#include "host/csp.hpp"
#include "platform/support.hpp"

namespace tarnwell_lib::host {
namespace {

using testing::manifest;

std::string directive(const std::string& header, const std::string& name) {
  auto at = header.find(name + " ");
  if (at == std::string::npos) return "";
  auto end = header.find("; ", at);
  return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(Csp, HeaderCarriesEveryDirectiveOfTheManifestInOrder) {
  std::string h = build_csp_header(manifest());
  EXPECT_EQ(directive(h, "default-src"), "default-src 'self' app: asset:");
  EXPECT_EQ(directive(h, "font-src"), "font-src 'self' asset: data:");
  EXPECT_EQ(directive(h, "style-src"), "style-src 'self' 'unsafe-inline' asset:");
  EXPECT_EQ(directive(h, "script-src"), "script-src 'self' 'unsafe-eval' 'wasm-unsafe-eval' asset:");
  EXPECT_EQ(directive(h, "worker-src"), "worker-src 'self' blob:");
  EXPECT_EQ(directive(h, "img-src"), directive(h, "media-src").replace(0, 9, "img-src"));
  std::string connect = directive(h, "connect-src");
  for (const char* src : {"'self'", "asset:", "blob:", "data:", "https:", "ws:", "wss:", "http://127.0.0.1:*"})
    EXPECT_NE(connect.find(std::string(" ") + src), std::string::npos) << src;
  EXPECT_TRUE(h.starts_with("default-src "));
  EXPECT_LT(h.find("img-src"), h.find("connect-src"));
  EXPECT_EQ(h.find('\n'), std::string::npos);
}

TEST(Csp, InlineScriptsOfAPageAreAllowedByTheirHashOnly) {
  // sha256("alert(1)") and sha256("") in base64.
  const std::string page =
      "<!doctype html><html><head>"
      "<script>alert(1)</script>"
      "<script type=\"module\" src=\"/assets/app.js\"></script>"
      "<SCRIPT TYPE=\"text/javascript\"></SCRIPT>"
      "<script data-src=\"x\">alert(1)</script>"
      "<scripts>not a script</scripts>"
      "</head></html>";
  auto hashes = inline_script_hashes(page);
  ASSERT_EQ(hashes, (std::vector<std::string>{"'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='",
                                               "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"}));
  std::string h = build_csp_header(manifest(), hashes);
  EXPECT_EQ(directive(h, "script-src"),
            "script-src 'self' 'unsafe-eval' 'wasm-unsafe-eval' asset: 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' "
            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_TRUE(inline_script_hashes("<script src=/a.js></script><p>no inline scripts</p>").empty());
}

TEST(Csp, AManifestWithoutScriptSrcGetsOneForTheHashes) {
  Manifest m;
  m.csp = {{"default-src", {"'self'"}}};
  EXPECT_EQ(build_csp_header(m), "default-src 'self'");
  EXPECT_EQ(build_csp_header(m, {"'sha256-x'"}), "default-src 'self'; script-src 'sha256-x'");
}

}  // namespace
}  // namespace tarnwell_lib::host
