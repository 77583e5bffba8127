#ifndef SEATWATCH_EXPORTER_RELOAD_H_
#define SEATWATCH_EXPORTER_RELOAD_H_

// Reloads of both configuration files, on SIGHUP or POST /-/reload.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/exchange.h"
#include "core/unique_fd.h"
#include "rules/licence_config.h"
#include "exporter/http_server.h"
#include "exporter/options.h"
#include "exporter/request.h"
#include "exporter/scrapes.h"

class Reloader {
 public:
  Reloader(const Options& options, Engine& engine, Handoff& handoff, HttpServer& server,
           Scrapes& scrapes)
      : options_(options), engine_(engine), handoff_(handoff), server_(server), scrapes_(scrapes) {}

  // Reads both files again, off the main thread: a file on a stalled mount
  // must not stop the scrapes and signals that thread answers. `request`
  // (a POST /-/reload, or none for SIGHUP) is answered when it is done; a
  // reload asked for while one runs runs after it, with its requests. Both
  // files take effect together, or neither.
  void start(Request* request);

 private:
  // What a reload read, on a thread of its own.
  struct Loaded {
    std::atomic<bool> done{false};
    std::optional<LicenceConfig> config;
    std::shared_ptr<const WebState> web;
    std::string error, file;
  };

  void fail(const std::vector<Request*>& answering, const std::string& error,
            const std::string& file);
  void finish(const std::vector<Request*>& answering, std::optional<LicenceConfig> config,
              const std::shared_ptr<const WebState>& next, std::string error,
              const std::string& file);

  const Options& options_;
  Engine& engine_;
  Handoff& handoff_;
  HttpServer& server_;
  Scrapes& scrapes_;
  UniqueFd reload_read_;  // while a reload reads
  std::vector<Request*> reload_waiting_;
  bool reload_again_ = false;
  std::shared_ptr<std::atomic<int>> live_loaders_ = std::make_shared<std::atomic<int>>(0);
};

#endif  // SEATWATCH_EXPORTER_RELOAD_H_
