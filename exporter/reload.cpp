#include "exporter/reload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "exporter/log.h"
#include "formats/plugin_text.h"

namespace {

// A configuration read that takes longer (a stalled network mount) fails
// the reload; the thread stuck in it is left to end by itself.
constexpr int kReadSeconds = 10;

}  // namespace

void Reloader::start(Request* request) {
  if (request != nullptr) reload_waiting_.push_back(request);
  if (reload_read_.valid()) {
    reload_again_ = true;
    return;
  }
  std::vector<Request*> answering = std::move(reload_waiting_);
  reload_waiting_.clear();
  int fds[2];
  if (live_loaders_->load() >= 2) {
    fail(answering, "an earlier reading of the configuration has not ended", options_.config);
    return;
  }
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail(answering, std::string("cannot read: ") + std::strerror(errno), options_.config);
    return;
  }
  reload_read_.reset(fds[0]);
  auto loaded = std::make_shared<Loaded>();
  ++*live_loaders_;
  std::thread([loaded, live = live_loaders_, config = options_.config, web_file = options_.web_config,
               rules = options_.rules, previous = server_.web(), done = fds[1]] {
    loaded->config = load_licence_config(config, loaded->error, rules);
    loaded->file = config;
    if (loaded->config) {
      loaded->web = load_web_state(web_file, previous, loaded->error);
      loaded->file = web_file;
    }
    loaded->done.store(true, std::memory_order_release);
    (void)!write(done, "x", 1);
    close(done);
    --*live;
  }).detach();
  engine_.watch(reload_read_.get(), Clock::now() + std::chrono::seconds(kReadSeconds),
                [this, loaded, answering](bool) {
                  engine_.unwatch(reload_read_.get());
                  reload_read_.reset();
                  if (!loaded->done.load(std::memory_order_acquire))
                    fail(answering, "not read within " + std::to_string(kReadSeconds) + " s",
                         options_.config);
                  else
                    finish(answering, std::move(loaded->config), loaded->web, loaded->error,
                           loaded->file);
                  if (reload_again_) {
                    reload_again_ = false;
                    start(nullptr);
                  }
                });
}

void Reloader::fail(const std::vector<Request*>& answering, const std::string& error,
                    const std::string& file) {
  scrapes_.reload_failed();
  log_client_line("error", "configuration not reloaded; the running one stays",
                  {{"file", file}, {"err", error}});
  for (Request* request : answering)
    handoff_.answer(*request, 500, "text/plain; charset=utf-8", one_line(error) + "\n");
}

void Reloader::finish(const std::vector<Request*>& answering, std::optional<LicenceConfig> config,
                      const std::shared_ptr<const WebState>& next, std::string error,
                      const std::string& file) {
  const std::shared_ptr<const WebState> before = server_.web();
  if (!config || next == nullptr || !server_.use(next, error)) {
    fail(answering, error, file);
    return;
  }
  // Says what changed, so that an admin sees the reload took what was meant.
  LogFields fields = {{"file", options_.config}};
  if (!options_.web_config.empty()) fields.emplace_back("web_file", options_.web_config);
  fields.emplace_back("licences", std::to_string(config->licences.size()));
  const std::vector<std::string> old_names = scrapes_.licence_names();
  const std::vector<std::string> new_names = config->names();
  const auto missing_from = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
    std::string list;
    for (const std::string& name : from)
      if (std::find(in.begin(), in.end(), name) == in.end()) list += (list.empty() ? "" : ",") + name;
    return list;
  };
  if (const std::string added = missing_from(new_names, old_names); !added.empty())
    fields.emplace_back("added", added);
  if (const std::string removed = missing_from(old_names, new_names); !removed.empty())
    fields.emplace_back("removed", removed);
  if (!(before->config.tls == next->config.tls)) fields.emplace_back("tls", "changed");
  if (before->config.users != next->config.users) fields.emplace_back("logins", "changed");
  scrapes_.use(std::move(*config));
  log_client_line("info", "configuration reloaded", fields);
  for (Request* request : answering)
    handoff_.answer(*request, 200, "text/plain; charset=utf-8", "configuration reloaded\n");
}
