#pragma once
// What the shell needs from the agent: its command table, its sign-in link handling and the
// tray's disconnect and pause. Nothing here knows about GTK.

#include "shell/page/bridge.hpp"

#include <string>
#include <vector>

namespace sorvel::shell {

class AgentLink {
 public:
  virtual ~AgentLink() = default;
  // Runs an agent command (its argument checks first); `done` may run on any thread.
  virtual void invoke(const std::string& cmd, const nlohmann::json& args, AnswerCallback done) = 0;
  // Hands the URLs of one opening of sorvel: links to the sign-in link handling, in order.
  virtual void open_links(const std::vector<std::string>& urls) = 0;
  // Queues the OBS and relay disconnects without waiting (the tray's "Disconnect").
  virtual void disconnect_all() = 0;
  // The tray's "Pause remote control": applies at once; "remote-control" announces it.
  virtual void set_remote_paused(bool paused) = 0;
  // The configured service's relay address ("sorvelBackendUrl"): the page's HTTP scope follows
  // it. Empty: only the production service.
  virtual std::string service_url() const { return {}; }
};

}  // namespace sorvel::shell
