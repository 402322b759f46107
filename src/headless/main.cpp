// sorvel-agent-headless: the agent without a window, driven by JSON lines on standard input.
//
//   in:  {"id":<any JSON>,"cmd":"<command>","args":{...}}      (args may be left out)
//   out: {"id":...,"ok":<answer>}  or  {"id":...,"error":"<text>"}  (one per input line)
//        {"event":"<name>","payload":<payload>}                    (every event)
//
// Output lines are compact JSON written whole, among the agent's diagnostic lines (which
// begin with "["). End of input does not stop the agent; "quit", SIGINT and SIGTERM do (exit 0),
// and on Windows Ctrl+C, Ctrl+Break and closing the console.
//
// --version prints "sorvel-agent-headless <version>" and exits.
//
// --settings-ui also serves the settings page on 127.0.0.1 to the user's own browser and prints
// the URL to open it with, once, as "[Settings] Open <url>" (its key works once; it is never
// written to the log file). The command "settings_url" answers a fresh one. For tests,
// --settings-port PORT serves it on that port (a restarted agent then answers the old page) and
// --settings-idle-ms N shortens the time after which a silent page's socket is closed.

#include "app/agent.hpp"
#include "core/args.hpp"
#include "core/json_depth.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/power_watch.hpp"
#include "sorvel/identity.hpp"

#ifdef SORVEL_SETTINGS_UI
#include "shell/loopback/browser_page_host.hpp"
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using sorvel::EventPayload;
using sorvel::app::Agent;
using sorvel::app::CommandResult;

void answer(const nlohmann::json& id, const CommandResult& result) {
  std::string line = "{\"id\":" + sorvel::compact_json(id);
  if (result.error) {
    line += ",\"error\":" + sorvel::compact_json(nlohmann::json(*result.error)) + "}";
  } else {
    line += ",\"ok\":" + sorvel::compact_json(result.value) + "}";
  }
  sorvel::log::stdout_line(line);
}

[[noreturn]] void exit_now() {
  sorvel::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);  // no saving, no disconnecting: connections close with the process
}

void add_runner_commands(Agent& agent) {
  // Stands in for the desktop's deep-link delivery.
  agent.commands().add_ordered("open_links", [](Agent& a, const nlohmann::json& json) {
    sorvel::ArgReader args(json);
    auto urls = args.strings("urls");
    if (args.error()) return CommandResult::fail(*args.error());
    a.open_links(urls);
    return CommandResult::null();
  });
  // Ordered, so that every settings command before it has completed and answered.
  // Ordered: every settings command before it completes and answers first. The runner ends
  // the process once the answer is out (handle_line).
  agent.commands().add_ordered("quit",
                               [](Agent&, const nlohmann::json&) { return CommandResult::null(); });
}

void handle_line(Agent& agent, const std::string& text) {
  // Deep nesting would overflow the stack when the value is copied or freed.
  auto line = sorvel::json_depth_within(text)
                  ? nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false)
                  : nlohmann::json(nlohmann::json::value_t::discarded);
  nlohmann::json id = nullptr;
  if (line.is_object()) {
    if (auto it = line.find("id"); it != line.end()) id = *it;
  }
  auto cmd = line.is_object() ? line.find("cmd") : line.end();
  if (!line.is_object() || cmd == line.end() || !cmd->is_string()) {
    answer(id, CommandResult::fail("invalid command line"));
    return;
  }
  std::string name = cmd->get<std::string>();
  nlohmann::json args = line.contains("args") ? line["args"] : nlohmann::json::object();
  const bool quit = name == "quit";
  agent.invoke(name, std::move(args), [id, quit](CommandResult result) {
    answer(id, result);
    if (quit && result.ok()) exit_now();
  });
}

int usage() {
#ifdef SORVEL_SETTINGS_UI
  std::cerr << "usage: sorvel-agent-headless [--version] [--api-key-file PATH] [--settings-ui "
               "[--settings-port PORT] [--settings-idle-ms N]]\n";
#else
  std::cerr << "usage: sorvel-agent-headless [--version] [--api-key-file PATH]\n";
#endif
  return 2;
}

#ifdef SORVEL_SETTINGS_UI
void add_settings_ui_commands(Agent& agent, sorvel::shell::BrowserPageHost& ui) {
  agent.commands().add_ordered("settings_url", [&ui](Agent&, const nlohmann::json&) {
    return CommandResult::of(ui.page().open_url());
  });
}
#endif

}  // namespace

int main(int argc, char** argv) {
  sorvel::app::SetupOptions options;
  bool settings_ui = false;
#ifdef SORVEL_SETTINGS_UI
  sorvel::shell::LoopbackOptions page_options;
  // A whole decimal number within [1, max], or nothing.
  auto number = [](const char* text, unsigned long max) -> std::optional<unsigned long> {
    char* end = nullptr;
    errno = 0;
    const auto value = std::strtoul(text, &end, 10);
    if (errno || end == text || *end || value < 1 || value > max) return std::nullopt;
    return value;
  };
#endif
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--version") {
      std::cout << "sorvel-agent-headless " << sorvel::identity::kVersion << std::endl;
      return 0;
    }
    if (arg == "--api-key-file" && i + 1 < argc) {
      options.api_key_file = argv[++i];
#ifdef SORVEL_SETTINGS_UI
    } else if (arg == "--settings-ui") {
      settings_ui = true;
    } else if (arg == "--settings-port" && i + 1 < argc) {
      auto port = number(argv[++i], 65535);
      if (!port) return usage();
      page_options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--settings-idle-ms" && i + 1 < argc) {
      auto ms = number(argv[++i], 3'600'000);
      if (!ms) return usage();
      page_options.idle_timeout = std::chrono::milliseconds(*ms);
#endif
    } else {
      return usage();
    }
  }
#ifdef SORVEL_SETTINGS_UI
  // Started before the agent, so that the page's core sees the first status events.
  std::unique_ptr<sorvel::shell::BrowserPageHost> ui;
  if (settings_ui) {
    auto started = sorvel::shell::BrowserPageHost::start(page_options);
    if (!started) {
      sorvel::log::error("[Settings] cannot serve the settings page: " + started.error());
      return 1;
    }
    ui = std::move(started).value();
  }
  sorvel::shell::LoopbackPage* page = ui ? &ui->page() : nullptr;
#else
  (void)settings_ui;
  void* page = nullptr;
#endif
  options.hooks.event_sink = [page](std::string_view name, const EventPayload& payload) {
    sorvel::log::stdout_line(
        "{\"event\":" + sorvel::compact_json(nlohmann::json(std::string(name))) +
        ",\"payload\":" + sorvel::compact_json(payload) + "}");
#ifdef SORVEL_SETTINGS_UI
    if (page) page->post_event(std::string(name), sorvel::shell::JsonValue(payload));
#else
    (void)page;
#endif
  };

  auto agent = sorvel::app::setup(std::move(options));
  if (!agent) {
    sorvel::log::error(agent.error());
    return 1;
  }

  boost::asio::signal_set signals(agent.value()->runtime().executor(), SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (!ec) exit_now();
  });
  // Windows: Ctrl+C, Ctrl+Break and closing the console, like SIGINT and SIGTERM. Registered
  // last, so it runs before the C runtime's handler that the signal set installs.
  sorvel::platform::on_console_stop(exit_now);

  // Sleep, wake and the network, on a small thread of its own (this one reads the input).
  auto power = sorvel::platform::watch_power(agent.value()->power_handlers());

  add_runner_commands(*agent.value());
#ifdef SORVEL_SETTINGS_UI
  if (ui) {
    add_settings_ui_commands(*agent.value(), *ui);
    ui->attach(*agent.value());
    // The one place the key is shown: a data line, never a diagnostic, so never in a log file.
    sorvel::log::stdout_line("[Settings] Open " + ui->page().open_url());
  }
#endif
  std::string text;
  while (std::getline(std::cin, text)) handle_line(*agent.value(), text);
  // End of input: keep serving events and pending commands until quit or a signal.
  std::promise<void>().get_future().wait();
}
