// Until the core's command table lands, the shell answers every command as unknown.
#include "shell/agent_core.hpp"

#include <glib.h>

namespace sorvel::shell {
namespace {

class UnwiredAgent : public AgentLink {
 public:
  void invoke(const std::string& cmd, const nlohmann::json&, AnswerCallback done) override {
    done(Answer::failure("unknown command: " + cmd));
  }
  void open_links(const std::vector<std::string>&) override {}
  void disconnect_all() override {}
};

}  // namespace

std::unique_ptr<AgentLink> start_agent(ShellHooks) {
  return std::make_unique<UnwiredAgent>();
}

std::filesystem::path log_folder() {
  return std::filesystem::path(g_get_user_data_dir()) / "com.sorvel.agent" / "logs";
}

}  // namespace sorvel::shell
