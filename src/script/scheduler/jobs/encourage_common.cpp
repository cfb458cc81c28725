#include "script/scheduler/jobs/encourage_common.hpp"

#include <exception>
#include <limits>

#include "log.hpp"

namespace tarnwell_lib::script::scheduler::jobs::encourage {

Result<UserProgress> read_user_progress(const Json& record) {
  UserProgress p;
  p.name = "there";
  if (record.is_object()) {
    if (auto data = record.find("data"); data != record.end() && data->is_object()) {
      if (auto name = data->find("name"); name != data->end() && name->is_string()) p.name = name->get<std::string>();
    }
  }

  if (!record.is_object()) return err(kNoGoalText);
  auto meta = record.find("meta");
  if (meta == record.end() || !meta->is_object()) return err(kNoGoalText);
  auto stats = meta->find("stats");
  if (stats == meta->end() || !stats->is_object()) return err(kNoGoalText);
  auto goal = stats->find("goal");
  if (goal == stats->end()) return err(kNoGoalText);

  if (goal->is_object()) {
    if (auto done = goal->find("today_completed"); done != goal->end()) {
      // Only whole JSON numbers count; 3.0, "3" and -1 do not, nor counts beyond 32 bits.
      constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
      if (done->is_number_unsigned()) {
        const auto v = done->get<std::uint64_t>();
        if (v <= kMax) p.today_completed = static_cast<std::uint32_t>(v);
      } else if (done->is_number_integer()) {
        const auto v = done->get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= kMax) p.today_completed = static_cast<std::uint32_t>(v);
      }
    }
  }
  return p;
}

std::string count_text(std::optional<std::uint32_t> count) {
  return count ? "Some(" + std::to_string(*count) + ")" : std::string("None");
}

bool read_ai_enabled(const AppHandle& handle) {
  auto opened = handle.open_store();
  if (!opened) return false;
  auto value = opened.value()->get(kAiEnabledKey);
  return value && value->is_boolean() && value->get<bool>();
}

namespace {

Result<void> nudge(const AppHandle& handle, const NudgeTexts& texts, const Writer& writer) {
  if (!read_ai_enabled(handle)) {
    log::info(texts.target, texts.ai_disabled);
    return ok();
  }
  auto opened = handle.open_store();
  if (!opened) return err("Failed to access store: " + opened.error());
  if (!opened.value()->has(kUserKey)) {
    log::info(texts.target, texts.not_signed_in);
    return ok();
  }
  opened.value().reset();  // not held across the network call and the generation

  auto record = who_am_i(handle);
  if (!record) return err(record.error());
  auto progress = read_user_progress(record.value());
  if (!progress) return err(progress.error());
  const auto& name = progress->name;

  log::info(texts.target, std::string(texts.sending) + name + " (sessions completed today: " +
                              count_text(progress->today_completed) + ")");
  auto text = writer(handle, name, progress->today_completed);
  if (!text) return err(text.error());
  log::info(texts.target, "AI generated message: " + text.value());

  if (auto shown = handle.notifier->show(texts.title, text.value()); !shown) {
    return err(std::string(texts.show_failed) + shown.error());
  }
  log::info(texts.target, std::string(texts.sent) + name);
  return ok();
}

}  // namespace

// A client or writer that throws fails this nudge only; the task's later steps still run.
Result<void> send_nudge(const AppHandle& handle, const NudgeTexts& texts, const Writer& writer) {
  try {
    return nudge(handle, texts, writer);
  } catch (const std::exception& e) {
    return err(e.what());
  } catch (...) {
    return err("unknown error");
  }
}

}  // namespace tarnwell_lib::script::scheduler::jobs::encourage
