#include "core/json_codec.hpp"

#include "core/json_depth.hpp"
#include "core/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

namespace sorvel {

using nlohmann::json;

namespace {

namespace bj = boost::json;

// Builds nlohmann values from Boost.JSON's parse events, with nlohmann's own rules where the two
// libraries differ: an integer without a sign is unsigned (so "-0" stays signed), a number that
// is not an integer is converted as nlohmann converts it, and a repeated key keeps the last value.
class Builder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  json root;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    open_.push_back(place(json::array()));
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    open_.pop_back();
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    open_.push_back(place(json::object()));
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    open_.pop_back();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (text_.empty()) {
      place(json(std::string(s.data(), s.size())));  // the usual case: one copy, no parts
    } else {
      text_.append(s.data(), s.size());
      place(json(std::move(text_)));
      text_.clear();
    }
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    const bool signed_text =
        number_.empty() ? (!s.empty() && s.front() == '-') : number_.front() == '-';
    number_.clear();
    if (signed_text) {
      place(json(static_cast<json::number_integer_t>(i)));
    } else {
      place(json(static_cast<json::number_unsigned_t>(i)));
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    place(json(static_cast<json::number_unsigned_t>(u)));
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    // Boost.JSON 1.81 may round a long mantissa differently from strtod, which nlohmann uses;
    // from_chars rounds correctly like strtod, and nlohmann itself judges what is out of range
    // (it refuses an overflow).
    number_.append(s.data(), s.size());
    double value = 0;
    auto [end, error] = std::from_chars(number_.data(), number_.data() + number_.size(), value);
    if (error == std::errc() && end == number_.data() + number_.size()) {
      place(json(static_cast<json::number_float_t>(value)));
    } else {
      json parsed = json::parse(number_, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) {
        ec = bj::error::exponent_overflow;
        return false;
      }
      place(std::move(parsed));
    }
    number_.clear();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    place(json(b));
    return true;
  }
  bool on_null(bj::error_code&) {
    place(json(nullptr));
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  json* place(json&& value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    json* parent = open_.back();
    if (parent->is_array()) {
      auto& items = parent->get_ref<json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    json& slot = parent->get_ref<json::object_t&>()[key_];
    key_.clear();
    slot = std::move(value);
    return &slot;
  }

  std::vector<json*> open_;  // the arrays and objects being filled, innermost last
  std::string key_;
  std::string text_;
  std::string number_;
};

// What may follow the value: white space, then nothing or a NUL byte (where nlohmann stops).
bool nothing_after(std::string_view rest) {
  const auto next = rest.find_first_not_of(" \t\n\r");
  return next == std::string_view::npos || rest[next] == '\0';
}

// True when nlohmann would write the string's bytes unchanged between its quotes.
// Eight bytes at a time: a megabyte of Base64 is checked in a fraction of a millisecond.
bool needs_no_escape(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t odd = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    odd |= (x & highs) | ((x - 0x20 * ones) & ~x & highs) | has_zero(x ^ ('"' * ones)) |
           has_zero(x ^ ('\\' * ones));
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    odd |= static_cast<std::uint64_t>((c < 0x20) | (c >= 0x80) | (c == '"') | (c == '\\'));
  }
  return odd == 0;
}

void write_string(std::string_view s, std::string& out) {
  if (needs_no_escape(s)) {
    out += '"';
    out.append(s);
    out += '"';
  } else {
    out += compact_json(json(s));
  }
}

void write_value(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      char digits[24];
      auto [end, ec] =
          value.is_number_unsigned()
              ? std::to_chars(digits, digits + sizeof digits, value.get<json::number_unsigned_t>())
              : std::to_chars(digits, digits + sizeof digits, value.get<json::number_integer_t>());
      out.append(digits, end);
      return;
    }
    case json::value_t::string: {
      const auto& text = value.get_ref<const json::string_t&>();
      if (needs_no_escape(text)) {
        out += '"';
        out += text;
        out += '"';
      } else {
        out += compact_json(value);
      }
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& item : value.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_value(item, out);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_string(key, out);
        out += ':';
        write_value(item, out);
      }
      out += '}';
      return;
    }
    default:  // floats (nlohmann's own shortest form), binary and discarded values
      out += compact_json(value);
      return;
  }
}

// About the length of the compact text (exact for strings without escapes, a little more for
// numbers), so that a megabyte is written into one allocation instead of a chain of doublings.
std::size_t written_size(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get_ref<const json::string_t&>().size() + 2;
    case json::value_t::array: {
      std::size_t n = 2;
      for (const json& item : value.get_ref<const json::array_t&>()) n += written_size(item) + 1;
      return n;
    }
    case json::value_t::object: {
      std::size_t n = 2;
      for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
        n += key.size() + 4 + written_size(item);
      }
      return n;
    }
    default:
      return 24;
  }
}

}  // namespace

std::optional<json> read_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // as nlohmann skips it
  bj::parse_options options;
  options.max_depth = kMaxJsonDepth;
  bj::basic_parser<Builder> parser(options);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == bj::error::exponent_overflow) {
    // Boost.JSON refuses an exponent of ten digits, which strtod takes (0e4222222200 is 0):
    // rare enough to leave to nlohmann.
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  if (ec || !parser.done() || !nothing_after(text.substr(used))) return std::nullopt;
  return std::move(parser.handler().root);
}

void write_json(const json& value, std::string& out) {
  write_value(value, out);
}

std::string write_json(const json& value) {
  std::string out;
  out.reserve(written_size(value));
  write_value(value, out);
  return out;
}

}  // namespace sorvel
