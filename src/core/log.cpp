#include "core/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace sorvel::log {

namespace {

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  std::lock_guard lock(output_mutex());
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

}  // namespace

void info(std::string_view line) {
  write_line(stdout, line);
}
void error(std::string_view line) {
  write_line(stderr, line);
}
void stdout_line(std::string_view line) {
  write_line(stdout, line);
}

}  // namespace sorvel::log
