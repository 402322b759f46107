// The credential store on Windows: the Credential Manager, one generic credential of the
// signed-in user per secret, named "com.sorvel.agent/<JSON key>", the secret as UTF-8 bytes.
//
// A credential holds at most 2,560 bytes, and a token may be longer. A longer secret is split
// into "com.sorvel.agent/<JSON key>#0", "#1", … Each part's comment names its place, the part
// count, the total length and a random set id shared by the parts of one write, so a reader
// never joins parts of two different writes: a mismatch is an error, never a wrong secret.
// Parts are read when "#0" exists, the single credential otherwise; writes order their steps
// so that a crash between two of them leaves the old or the new secret readable.

#include "core/platform.hpp"
#include "core/platform/windows/win_text.hpp"

// <windows.h> first: the other Windows headers build on it.
#include <windows.h>

#include <wincred.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <random>
#include <vector>

namespace sorvel::platform {

namespace {

// CRED_MAX_CREDENTIAL_BLOB_SIZE since Windows Vista; mingw's <wincred.h> still says 512.
constexpr std::size_t kMaxBlob = 5 * 512;

struct PartLabel {
  unsigned index = 0;
  unsigned count = 0;
  std::uint64_t total = 0;
  std::uint64_t set = 0;

  std::wstring text() const {
    char hex[17] = {};
    std::to_chars(hex, hex + 16, set, 16);
    return win::to_wide("Sorvel Agent secret part " + std::to_string(index) + " of " +
                        std::to_string(count) + "; " + std::to_string(total) + " bytes; set " +
                        hex);
  }

  static std::optional<PartLabel> parse(std::wstring_view comment) {
    const std::string text = win::to_utf8(comment);
    std::string_view rest = text;
    PartLabel label;
    if (!take(rest, "Sorvel Agent secret part ") || !number(rest, label.index) ||
        !take(rest, " of ") || !number(rest, label.count) || !take(rest, "; ") ||
        !number(rest, label.total) || !take(rest, " bytes; set ") || !number(rest, label.set, 16) ||
        !rest.empty() || label.count < 2 || label.index >= label.count) {
      return std::nullopt;
    }
    return label;
  }

  bool same_set(const PartLabel& other) const {
    return count == other.count && total == other.total && set == other.set;
  }

 private:
  static bool take(std::string_view& rest, std::string_view literal) {
    if (rest.substr(0, literal.size()) != literal) return false;
    rest.remove_prefix(literal.size());
    return true;
  }

  template <typename T>
  static bool number(std::string_view& rest, T& value, int base = 10) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
    if (ec != std::errc() || end == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return true;
  }
};

struct Entry {
  std::string blob;
  std::wstring comment;
};

class CredentialManagerStore final : public CredentialStore {
 public:
  CredentialRead read(std::string_view account) override {
    const std::wstring base = target(account);
    Entry first;
    std::string error;
    switch (read_entry(part_name(base, 0), first, error)) {
      case Found::yes:
        return read_parts(base, std::move(first));
      case Found::error:
        return CredentialRead::failed(std::move(error));
      case Found::no:
        break;
    }
    Entry single;
    switch (read_entry(base, single, error)) {
      case Found::yes:
        return CredentialRead::found(std::move(single.blob));
      case Found::error:
        return CredentialRead::failed(std::move(error));
      case Found::no:
        break;
    }
    return CredentialRead::missing();
  }

  std::optional<std::string> write(std::string_view account, std::string_view secret) override {
    const std::wstring base = target(account);
    if (secret.size() <= kMaxBlob) {
      // The single credential first; the parts, read in preference, go afterwards ("#0" first).
      if (auto error = write_entry(base, account, secret, nullptr)) return error;
      return remove_parts(base, 0);
    }
    PartLabel label;
    label.count = static_cast<unsigned>((secret.size() + kMaxBlob - 1) / kMaxBlob);
    label.total = secret.size();
    std::random_device random;
    label.set = (std::uint64_t{random()} << 32) | random();
    // "#0" last: until it is written, readers see the previous secret (or a detected mismatch).
    for (unsigned i = label.count; i-- > 0;) {
      label.index = i;
      const auto piece = secret.substr(i * kMaxBlob, kMaxBlob);
      const std::wstring comment = label.text();
      if (auto error = write_entry(part_name(base, i), account, piece, comment.c_str())) {
        return error;
      }
    }
    if (auto error = delete_entry(base)) return error;
    return remove_parts(base, label.count);
  }

  std::optional<std::string> remove(std::string_view account) override {
    const std::wstring base = target(account);
    if (auto error = remove_parts(base, 0)) return error;
    return delete_entry(base);
  }

 private:
  enum class Found { yes, no, error };

  static std::wstring target(std::string_view account) {
    return win::to_wide(std::string(kAppId) + "/" + std::string(account));
  }

  static std::wstring part_name(const std::wstring& base, unsigned index) {
    return base + L"#" + std::to_wstring(index);
  }

  static Found read_entry(const std::wstring& name, Entry& entry, std::string& error) {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      if (GetLastError() == ERROR_NOT_FOUND) return Found::no;
      error = win::last_error("Credential Manager");
      return Found::error;
    }
    const auto* bytes = reinterpret_cast<const char*>(cred->CredentialBlob);
    entry.blob.assign(bytes ? bytes : "", bytes ? cred->CredentialBlobSize : 0);
    entry.comment = cred->Comment ? cred->Comment : L"";
    SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    CredFree(cred);
    return Found::yes;
  }

  static std::optional<std::string> write_entry(const std::wstring& name, std::string_view account,
                                                std::string_view blob, const wchar_t* comment) {
    std::wstring user = win::to_wide(account);
    std::vector<wchar_t> comment_text;
    if (comment) comment_text.assign(comment, comment + wcslen(comment) + 1);
    std::vector<wchar_t> name_text(name.c_str(), name.c_str() + name.size() + 1);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = name_text.data();
    cred.Comment = comment ? comment_text.data() : nullptr;
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
    // The user's credential on this machine: not carried to other machines with a roaming
    // profile, kept across sign-ins.
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.UserName = user.data();
    if (!CredWriteW(&cred, 0)) return win::last_error("Credential Manager");
    return std::nullopt;
  }

  static std::optional<std::string> delete_entry(const std::wstring& name) {
    if (CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND) {
      return std::nullopt;
    }
    return win::last_error("Credential Manager");
  }

  // The indexes of the parts that exist, ascending, found by name ("<base>#<digits>").
  static std::optional<std::vector<unsigned>> part_indexes(const std::wstring& base,
                                                           std::string& error) {
    const std::wstring filter = base + L"#*";
    DWORD count = 0;
    PCREDENTIALW* creds = nullptr;
    if (!CredEnumerateW(filter.c_str(), 0, &count, &creds)) {
      if (GetLastError() == ERROR_NOT_FOUND) return std::vector<unsigned>{};
      error = win::last_error("Credential Manager");
      return std::nullopt;
    }
    std::vector<unsigned> indexes;
    for (DWORD i = 0; i < count; ++i) {
      std::wstring_view name = creds[i]->TargetName ? creds[i]->TargetName : L"";
      if (creds[i]->Type != CRED_TYPE_GENERIC || name.size() <= base.size() + 1 ||
          name.substr(0, base.size() + 1) != base + L"#") {
        continue;
      }
      auto digits = name.substr(base.size() + 1);
      if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(),
                                            [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
        continue;
      }
      indexes.push_back(static_cast<unsigned>(std::stoul(std::wstring(digits))));
    }
    CredFree(creds);
    std::sort(indexes.begin(), indexes.end());
    return indexes;
  }

  // Removes every part from `first` on, in ascending order, so "#0" goes first.
  static std::optional<std::string> remove_parts(const std::wstring& base, unsigned first) {
    std::string error;
    auto indexes = part_indexes(base, error);
    if (!indexes) return error;
    for (unsigned index : *indexes) {
      if (index < first) continue;
      if (auto failed = delete_entry(part_name(base, index))) return failed;
    }
    return std::nullopt;
  }

  static CredentialRead read_parts(const std::wstring& base, Entry first) {
    auto label = PartLabel::parse(first.comment);
    if (!label || label->index != 0) return mismatch();
    std::string secret = std::move(first.blob);
    for (unsigned i = 1; i < label->count; ++i) {
      Entry part;
      std::string error;
      switch (read_entry(part_name(base, i), part, error)) {
        case Found::error:
          return CredentialRead::failed(std::move(error));
        case Found::no:
          return mismatch();
        case Found::yes:
          break;
      }
      auto part_label = PartLabel::parse(part.comment);
      if (!part_label || part_label->index != i || !part_label->same_set(*label)) return mismatch();
      secret += part.blob;
    }
    if (secret.size() != label->total) return mismatch();
    return CredentialRead::found(std::move(secret));
  }

  static CredentialRead mismatch() {
    return CredentialRead::failed(
        "Credential Manager: the parts of the secret do not belong together");
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  return std::make_shared<CredentialManagerStore>();
}

}  // namespace sorvel::platform
