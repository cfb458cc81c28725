// The updater for the pages: plugin:updater|check {} and plugin:updater|download_and_install
// {rid}. Both run off the main thread. While a download runs, "updater://progress" events
// ({rid, event: "started", contentLength} / {rid, event: "progress", chunkLength} /
// {rid, event: "finished"}) go to the calling window, all of them before the call answers.
#pragma once

#include <functional>
#include <memory>

#include "events.hpp"
#include "host/services.hpp"
#include "updater/updater.hpp"

namespace tarnwell_lib::host {

class UpdaterService final : public PlatformService {
 public:
  // The bus is shared: a download's task reports its progress from the worker pool, which may
  // outlive the application's context.
  UpdaterService(std::shared_ptr<updater::Updater> updater, std::shared_ptr<EventBus> bus, Background background)
      : updater_(std::move(updater)), bus_(std::move(bus)), background_(std::move(background)) {}
  std::string service() const override { return "updater"; }
  bool handle(ServiceCall& call) override;

 private:
  std::shared_ptr<updater::Updater> updater_;
  std::shared_ptr<EventBus> bus_;
  Background background_;
};

}  // namespace tarnwell_lib::host
