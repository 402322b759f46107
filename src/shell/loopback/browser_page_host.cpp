/*
 * Runs the settings page's server on its own io_context and thread, and keeps its port in a small
 * file between runs. start() creates the facilities, binds a port, stores it and launches the
 * thread last; attach() connects the agent afterwards.
 */
#include "shell/loopback/browser_page_host.hpp"

#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/private_files.hpp"
#include "shell/content_security_policy.hpp"

#include <fstream>

namespace sorvel::shell {

std::optional<std::filesystem::path> default_page_port_file() {
  auto folder = platform::data_dir();
  if (!folder) return std::nullopt;
  return *folder / kPagePortFile;
}

std::optional<std::uint16_t> read_page_port(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Larger than the longest valid content, "65535\n" with 6 bytes, so trailing data shows up as a
  // size above 6. A missing file reads 0 bytes and is rejected too.
  char text[8] = {};
  in.read(text, sizeof text);
  const auto size = static_cast<std::size_t>(in.gcount());
  if (size < 2 || size > 6 || text[size - 1] != '\n') return std::nullopt;
  unsigned long port = 0;
  // Leaves out the final line break: "8080\n" builds 8, 80, 808, 8080. Five digits at most cannot
  // overflow.
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  if (port < 1 || port > 65535 || text[0] == '0') return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

Result<std::unique_ptr<BrowserPageHost>> BrowserPageHost::start(
    LoopbackOptions options, MakeFacilities make, std::optional<std::filesystem::path> port_file) {
  std::unique_ptr<BrowserPageHost> host(new BrowserPageHost());
  host->facilities_ =
      make ? make(host->ioc_.get_executor(), host->link_)
           : std::make_unique<BrowserFacilities>(host->ioc_.get_executor(), host->link_);
  // A port chosen by the caller is neither looked up nor stored.
  const bool remember = options.port == 0 && port_file;
  auto serve = [&](std::uint16_t port) {
    auto on = options;
    on.port = port;
    return LoopbackPage::start(host->ioc_, host->link_, *host->facilities_, page_assets(),
                               loopback_content_security_policy(kContentSecurityPolicy), on);
  };
  LoopbackPage::Started started;
  const auto last = remember ? read_page_port(*port_file) : std::nullopt;
  if (last) {
    started = serve(*last);
    if (!started.page)
      log::info("[Settings] the port of last time (" + std::to_string(*last) +
                ") is taken: serving on another");
  }
  // Reached without a remembered port or when it could not be served; port 0 lets the system pick
  // a free one.
  if (!started.page) started = serve(options.port);
  if (!started.page) return Error{std::move(started.error)};
  host->page_ = std::move(started.page);
  // An empty `last` differs from every port, so a first run writes the file and an unchanged port
  // skips it.
  if (remember && host->page_->port() != last) {
    (void)make_private_folder(port_file->parent_path());
    if (auto error =
            platform::atomic_replace(*port_file, std::to_string(host->page_->port()) + "\n"))
      log::error("[Settings] the page's port could not be kept for next time: " + *error);
  }
  // The host lives on the heap, so this reference to its io_context stays valid when the pointer
  // is returned.
  host->thread_ = std::thread([&ioc = host->ioc_] { ioc.run(); });
  return host;
}

// The thread is joined before the members it uses are destroyed. The checks cover a start() that
// failed before there was a page or thread.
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
