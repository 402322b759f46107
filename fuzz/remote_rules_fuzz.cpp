// The service's requests against the remote-control rules: whatever the frame, a limit only ever
// takes away (a stricter choice never lets through what a looser one refused), a profile or a
// custom set lets through only its abilities, a protected file or capture kind never passes, and
// the unknown passes only with nothing limited (or with a custom set's "everything else").

#include "fuzz_check.hpp"
#include "relay_client/relay_messages.hpp"
#include "remote/rules.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

using nlohmann::json;
using namespace sorvel;
using namespace sorvel::relay;
using namespace sorvel::remote;

namespace {

// The fixed profiles and a few custom sets (none, scenes and audio, the producer's, every one),
// each with every combination of the protections.
constexpr AbilitySet kCustomSets[] = {
    0, ability_bit(Ability::scenes) | ability_bit(Ability::audio),
    kEveryAbility & ~(ability_bit(Ability::edit) | ability_bit(Ability::stream_key) |
                      ability_bit(Ability::advanced)),
    kEveryAbility};
constexpr std::size_t kChoices = (3 + std::size(kCustomSets)) * 8;

std::array<RemoteChoices, kChoices> every_choice() {
  std::array<RemoteChoices, kChoices> all{};
  std::size_t i = 0;
  auto add = [&](Profile p, AbilitySet set) {
    for (int bits = 0; bits < 8; ++bits)
      all[i++] = {.profile = p,
                  .protect_stream_key = (bits & 1) != 0,
                  .protect_files = (bits & 2) != 0,
                  .protect_captures = (bits & 4) != 0,
                  .abilities = set};
  };
  for (Profile p : {Profile::full, Profile::producer, Profile::view}) add(p, 0);
  for (AbilitySet set : kCustomSets) add(Profile::custom, set);
  return all;
}

AbilitySet allowed_set(const RemoteChoices& c) {
  AbilitySet set = 0;
  for (std::size_t a = 0; a < kAbilityCount; ++a)
    if (choices_allow(c, static_cast<Ability>(a))) set |= ability_bit(static_cast<Ability>(a));
  return set;
}

// a is at least as strict as b: it allows no ability b does not, and it protects at least as
// much. Full control differs from a custom set of every ability only when unprotected (the
// unknown passes), which the ability sets leave equal: full counts as looser.
bool stricter(const RemoteChoices& a, const RemoteChoices& b) {
  if (b.profile == Profile::custom && a.profile == Profile::full) return false;
  return (allowed_set(a) & ~allowed_set(b)) == 0 && a.protect_stream_key >= b.protect_stream_key &&
         a.protect_files >= b.protect_files && a.protect_captures >= b.protect_captures;
}

const KindRule* kind_named(std::span<const KindRule> kinds, const json* data, const char* key) {
  if (!data || !data->contains(key) || !(*data)[key].is_string()) return nullptr;
  const auto name = (*data)[key].get<std::string>();
  for (const auto& k : kinds)
    if (k.kind == name) return &k;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = sorvel::fuzz::as_text(data, size);
  const RelayMessage message = read_relay_message(text);
  const auto* request = std::get_if<RelayRequest>(&message);
  if (!request) return 0;
  const json* d = request->request_data ? &*request->request_data : nullptr;
  sorvel::fuzz::context = std::string(text.substr(0, 400));

  static const auto choices = every_choice();
  std::array<Verdict, kChoices> verdicts{};
  for (std::size_t i = 0; i < choices.size(); ++i)
    verdicts[i] = judge(request->request_type, d, choices[i]);

  const RequestRule* rule = find_request_rule(request->request_type);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const RemoteChoices& c = choices[i];
    const Verdict& v = verdicts[i];
    FUZZ_CHECK(v.ability == (rule ? rule->ability : Ability::advanced), "one ability per type");
    if (!c.limited()) FUZZ_CHECK(v.allowed(), "nothing limited: everything passes");
    if (!v.allowed()) continue;
    FUZZ_CHECK(choices_allow(c, v.ability), "a profile passes only its abilities");
    const bool unprotected = !c.protect_stream_key && !c.protect_files && !c.protect_captures;
    FUZZ_CHECK(rule || !c.limited() || (unprotected && choices_allow(c, Ability::advanced)),
               "the unknown passes only with nothing limited, or as a custom set's advanced");
    if (c.protect_stream_key)
      FUZZ_CHECK(v.ability != Ability::stream_key, "the stream settings stay protected");
    if (rule && (c.protect_files || c.protect_stream_key)) {
      FUZZ_CHECK(!(rule->touches & kTouchesFiles) || !c.protect_files, "file requests refused");
      FUZZ_CHECK(!(rule->touches & kSettingsOfUnknownKind), "settings of an unnamed kind refused");
      const KindRule* kind =
          (rule->touches & kInputSettings)    ? kind_named(input_kinds(), d, "inputKind")
          : (rule->touches & kFilterSettings) ? kind_named(filter_kinds(), d, "filterKind")
                                              : nullptr;
      if (rule->touches & (kInputSettings | kFilterSettings))
        FUZZ_CHECK(kind && kind->file_safe, "only kinds that read no file are created");
    }
    if (rule && c.protect_captures && (rule->touches & kInputSettings)) {
      const KindRule* kind = kind_named(input_kinds(), d, "inputKind");
      FUZZ_CHECK(kind && !kind->capture, "no capture is created");
    }
    // A limit only takes away.
    for (std::size_t j = 0; j < choices.size(); ++j)
      if (stricter(c, choices[j]))
        FUZZ_CHECK(verdicts[j].allowed(), "a looser choice lets through what a stricter one did");
  }
  return 0;
}
