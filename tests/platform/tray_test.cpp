#include <gtest/gtest.h>

#include "host/tray_service.hpp"
#include "support.hpp"

namespace tarnwell_lib::host {
namespace {

using testing::Answer;
using testing::service_call;

class FakeIcon final : public TrayIcon {
 public:
  explicit FakeIcon(int& alive) : alive_(alive) { ++alive_; }
  ~FakeIcon() override { --alive_; }

 private:
  int& alive_;
};

class FakeBackend final : public TrayBackend {
 public:
  Result<std::unique_ptr<TrayIcon>> create(const TraySpec& spec, std::function<void(const std::string&)> chosen) override {
    if (refuse) return err(*refuse);
    specs.push_back(spec);
    this->chosen = std::move(chosen);
    return std::unique_ptr<TrayIcon>(std::make_unique<FakeIcon>(alive));
  }
  std::optional<std::string> refuse;
  std::vector<TraySpec> specs;
  std::function<void(const std::string&)> chosen;
  int alive = 0;
};

// Records what reaches the pages and the menu handler, in one sequence.
struct Fixture {
  FakeBackend backend;
  std::vector<std::string> seen;
  TrayService service{backend, [this](const std::string& id) { seen.push_back("menu " + id); },
                      [this](const std::string& label, const std::string& event, const Json& payload) {
                        seen.push_back("to " + label + " " + event + " " + payload.dump());
                      }};
  Result<Json> call(const std::string& op, Json args, const std::string& window = "main") {
    Answer answer;
    auto c = service_call("tray", op, std::move(args), answer, window);
    EXPECT_TRUE(service.handle(c));
    EXPECT_EQ(answer.got.size(), 1u);
    return answer.got.empty() ? Result<Json>(err("no answer")) : answer.got[0];
  }
};

Json main_tray() {
  return Json{{"id", "main-tray"},
              {"tooltip", "Tarnwell"},
              {"useDefaultIcon", true},
              {"menu", Json::array({Json{{"id", "show_app"}, {"text", "Show App"}}, Json{{"id", "sep1"}, {"separator", true}},
                                    Json{{"id", "exit"}, {"text", "Quit"}}})}};
}

TEST(Tray, OneIconPerIdCreatedRemovedAndLookedUp) {
  Fixture f;
  EXPECT_EQ(*f.call("get_by_id", {{"id", "main-tray"}}), Json(false));
  ASSERT_TRUE(f.call("new", main_tray(), "mini"));
  ASSERT_EQ(f.backend.specs.size(), 1u);
  const TraySpec& spec = f.backend.specs[0];
  EXPECT_EQ(spec.id, "main-tray");
  EXPECT_EQ(spec.tooltip, "Tarnwell");
  EXPECT_TRUE(spec.use_default_icon);
  ASSERT_EQ(spec.items.size(), 3u);
  EXPECT_EQ(spec.items[0].text, "Show App");
  EXPECT_TRUE(spec.items[1].separator);
  EXPECT_EQ(*f.call("get_by_id", {{"id", "main-tray"}}), Json(true));

  auto twice = f.call("new", main_tray(), "main");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "a tray icon with the id main-tray already exists");
  EXPECT_EQ(f.backend.alive, 1);

  ASSERT_TRUE(f.call("remove_by_id", {{"id", "main-tray"}}));
  EXPECT_EQ(f.backend.alive, 0) << "the icon is gone from the desktop";
  EXPECT_EQ(*f.call("get_by_id", {{"id", "main-tray"}}), Json(false));
  EXPECT_TRUE(f.call("new", main_tray()));
}

TEST(Tray, ChosenItemsReachTheCreatingWindowAndTheMenuHandler) {
  Fixture f;
  ASSERT_TRUE(f.call("new", main_tray(), "mini"));
  f.backend.chosen("show_app");
  f.backend.chosen("exit");
  EXPECT_EQ(f.seen, (std::vector<std::string>{
                        R"(to mini tray://menu {"trayId":"main-tray","itemId":"show_app"})",
                        "menu show_app",
                        R"(to mini tray://menu {"trayId":"main-tray","itemId":"exit"})",
                        "menu exit",
                    }));
}

TEST(Tray, WithoutATrayHostNothingIsRegistered) {
  Fixture f;
  f.backend.refuse = "no tray icon can be shown: this desktop runs no status-notifier host";
  auto r = f.call("new", main_tray());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no tray icon can be shown: this desktop runs no status-notifier host");
  EXPECT_EQ(*f.call("get_by_id", {{"id", "main-tray"}}), Json(false));
  f.backend.refuse.reset();
  EXPECT_TRUE(f.call("new", main_tray())) << "a later try may succeed";
}

TEST(Tray, MalformedMenusAreRefusedBeforeAnythingIsShown) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"id missing", Json{{"menu", Json::array()}}},
      {"empty id", Json{{"id", ""}}},
      {"id with NUL", Json{{"id", std::string("a\0b", 3)}}},
      {"menu not a list", Json{{"id", "t"}, {"menu", "show_app"}}},
      {"item not an object", Json{{"id", "t"}, {"menu", Json::array({"show_app"})}}},
      {"item without text", Json{{"id", "t"}, {"menu", Json::array({Json{{"id", "x"}}})}}},
      {"item id a number", Json{{"id", "t"}, {"menu", Json::array({Json{{"id", 1}, {"text", "x"}}})}}},
      {"separator not a boolean", Json{{"id", "t"}, {"menu", Json::array({Json{{"id", "s"}, {"separator", "yes"}}})}}},
      {"too many items", Json{{"id", "t"}, {"menu", Json(std::vector<Json>(65, Json{{"id", "x"}, {"text", "x"}}))}}},
      {"useDefaultIcon a text", Json{{"id", "t"}, {"useDefaultIcon", "true"}}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    auto r = f.call("new", args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("for command `plugin:tray|new`"), std::string::npos) << r.error();
    EXPECT_TRUE(f.backend.specs.empty());
  }
}

}  // namespace
}  // namespace tarnwell_lib::host
