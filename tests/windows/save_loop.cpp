// Saves the settings at argv[1] over and over, each record with a different size, until it is
// killed: the other side of the test that kills a saving process at a random moment.

#include "core/settings_store.hpp"
#include "support/memory_credential_store.hpp"

#include <cstdint>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store =
      sorvel::SettingsStore::open(argv[1], std::make_shared<sorvel::test::MemoryCredentialStore>());
  for (unsigned i = 0;; ++i) {
    store->save([i](sorvel::AgentSettings& s) {
      s.obsPort = static_cast<std::uint16_t>(i);
      s.obsHost = std::string(1000 + s.obsPort % 3000, static_cast<char>('a' + s.obsPort % 26));
    });
  }
}
