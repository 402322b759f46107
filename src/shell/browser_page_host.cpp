/*
 * Runs the page's server on an io_context with a thread of its own. start builds everything and
 * launches the thread last, attach later connects the agent, and the destructor stops the loop and
 * joins the thread before the members it uses go away.
 */
#include "shell/browser_page_host.hpp"

#include "shell/content_security_policy.hpp"

namespace sorvel::shell {

Result<std::unique_ptr<BrowserPageHost>> BrowserPageHost::start(LoopbackOptions options,
                                                                MakeFacilities make) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<BrowserPageHost> host(new BrowserPageHost());
  host->facilities_ =
      make ? make(host->ioc_.get_executor(), host->link_)
           : std::make_unique<BrowserFacilities>(host->ioc_.get_executor(), host->link_);
  auto started =
      LoopbackPage::start(host->ioc_, host->link_, *host->facilities_, page_assets(),
                          loopback_content_security_policy(kContentSecurityPolicy), options);
  // Returning here destroys a host with no page and no thread, which is why the destructor tests
  // for both.
  if (!started.page) return Error{std::move(started.error)};
  host->page_ = std::move(started.page);
  // The work guard keeps run() from returning while there is nothing to do.
  host->thread_ = std::thread([&ioc = host->ioc_] { ioc.run(); });
  return host;
}

BrowserPageHost::~BrowserPageHost() {
  if (page_) page_->stop();
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

void BrowserPageHost::attach(app::Agent& agent) {
  register_window_commands(agent.commands(), WindowHooks{});
  link_.attach(agent);
}

}  // namespace sorvel::shell
