/*
 * Checks the two JSON documents a client sends and gives back a stored one as a tree or a hash.
 * CheckCapabilities and CheckTicket hand Check a rule table and a size limit; Check parses the
 * text, then takes the rules in table order: Steps splits the path, Walk finds the members it
 * names and Fault judges them. The first fault ends the check and becomes the message. CheckTicket
 * adds one pass for what a rule can't express, a comparison of two members.
 */
#include "state/print_formats.h"

#include <openssl/evp.h>

#include <cmath>
#include <functional>
#include <vector>

#include "util/cjson_handles.h"

namespace lsvc {
namespace {

using cloudprint::Owned;

// kWhole starts at 1, so a count of 0 is refused. A new kind needs its own case in Fault, or every
// present member of that kind is refused.
enum class Kind { kObject, kArray, kString, kWhole, kBool, kOneOf };

// What one member must be, where it is there (and whether it must be, where what holds it is).
struct Rule {
  const char* path;  // member names from the top, "[]" for each item of an array: "print.copies.copies"
  Kind kind;
  // Without printer.duplex its required option is not missed, but an empty duplex object is
  // refused. On a path that ends in "[]" this has no effect, since Walk visits only items that are
  // there.
  bool required;
  // Fault reads this without a null test, so a kOneOf rule must set it.
  const char* const* values = nullptr;  // kOneOf: the texts it may be, ended by null
};

// The null that ends this list and the next two stops the loop in Fault. Texts are compared
// exactly, so "long_edge" is refused.
constexpr const char* kDuplexTypes[] = {"NO_DUPLEX", "LONG_EDGE", "SHORT_EDGE", nullptr};
constexpr const char* kColorTypes[] = {
    "STANDARD_COLOR", "STANDARD_MONOCHROME", "CUSTOM_COLOR", "CUSTOM_MONOCHROME", "AUTO", nullptr};
constexpr const char* kOrientationTypes[] = {"PORTRAIT", "LANDSCAPE", "AUTO", nullptr};

// In order: a member's rule comes after that of what holds it, so a member is only looked for in
// an object or array already found to be one.
const Rule kCapabilityRules[] = {
    {"version", Kind::kString, false},
    {"printer", Kind::kObject, true},
    {"printer.supported_content_type", Kind::kArray, false},
    {"printer.supported_content_type[]", Kind::kObject, false},
    {"printer.supported_content_type[].content_type", Kind::kString, true},
    {"printer.copies", Kind::kObject, false},
    {"printer.copies.default", Kind::kWhole, false},
    {"printer.copies.max", Kind::kWhole, false},
    {"printer.duplex", Kind::kObject, false},
    {"printer.duplex.option", Kind::kArray, true},
    {"printer.duplex.option[]", Kind::kObject, false},
    {"printer.duplex.option[].type", Kind::kOneOf, true, kDuplexTypes},
    {"printer.duplex.option[].is_default", Kind::kBool, false},
    {"printer.color", Kind::kObject, false},
    {"printer.color.option", Kind::kArray, true},
    {"printer.color.option[]", Kind::kObject, false},
    {"printer.color.option[].type", Kind::kOneOf, true, kColorTypes},
    {"printer.color.option[].is_default", Kind::kBool, false},
    {"printer.media_size", Kind::kObject, false},
    {"printer.media_size.option", Kind::kArray, true},
    {"printer.media_size.option[]", Kind::kObject, false},
    {"printer.media_size.option[].name", Kind::kString, false},
    {"printer.media_size.option[].width_microns", Kind::kWhole, false},
    {"printer.media_size.option[].height_microns", Kind::kWhole, false},
    {"printer.media_size.option[].is_default", Kind::kBool, false},
    {"printer.page_orientation", Kind::kObject, false},
    {"printer.page_orientation.option", Kind::kArray, true},
    {"printer.page_orientation.option[]", Kind::kObject, false},
    {"printer.page_orientation.option[].type", Kind::kOneOf, true, kOrientationTypes},
    {"printer.page_orientation.option[].is_default", Kind::kBool, false},
    {"printer.page_range", Kind::kObject, false},
};

const Rule kTicketRules[] = {
    {"version", Kind::kString, false},
    {"print", Kind::kObject, true},
    {"print.copies", Kind::kObject, false},
    {"print.copies.copies", Kind::kWhole, true},
    {"print.duplex", Kind::kObject, false},
    {"print.duplex.type", Kind::kOneOf, true, kDuplexTypes},
    {"print.color", Kind::kObject, false},
    {"print.color.type", Kind::kOneOf, true, kColorTypes},
    {"print.page_range", Kind::kObject, false},
    {"print.page_range.interval", Kind::kArray, true},
    {"print.page_range.interval[]", Kind::kObject, false},
    {"print.page_range.interval[].start", Kind::kWhole, true},
    {"print.page_range.interval[].end", Kind::kWhole, false},
    // A continuous feed has no height.
    {"print.media_size", Kind::kObject, false},
    {"print.media_size.width_microns", Kind::kWhole, true},
    {"print.media_size.height_microns", Kind::kWhole, false},
    {"print.media_size.is_continuous_feed", Kind::kBool, false},
    {"print.media_size.vendor_id", Kind::kString, false},
    {"print.page_orientation", Kind::kObject, false},
    {"print.page_orientation.type", Kind::kOneOf, true, kOrientationTypes},
    {"print.collate", Kind::kObject, false},
    {"print.collate.collate", Kind::kBool, true},
};

// Splits a rule's path into the steps Walk takes: "printer.duplex.option[].type" gives printer,
// duplex, option, [], type.
std::vector<std::string> Steps(const std::string& path) {
  std::vector<std::string> steps;
  std::string name;
  for (const char c : path) {
    if (c == '.' || c == '[') {
      if (!name.empty()) steps.push_back(name);
      name.clear();
      if (c == '[') steps.emplace_back("[]");
    } else if (c != ']') {
      name += c;
    }
  }
  if (!name.empty()) steps.push_back(name);
  return steps;
}

using Visit = std::function<void(const cJSON* member, const std::string& at)>;

// Calls `visit` with every member that `steps` lead to from `node`, and where it is (with the
// index of each array item); with null for a last member that its object lacks.
void Walk(const cJSON* node, const std::vector<std::string>& steps, std::size_t step, const std::string& at,
          const Visit& visit) {
  if (step == steps.size()) return visit(node, at);
  if (steps[step] == "[]") {
    // A wrong type ends the walk silently, because the rule for the array itself comes earlier in
    // the table and has refused it by then.
    if (!cJSON_IsArray(node)) return;
    int index = 0;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, node) { Walk(item, steps, step + 1, at + "[" + std::to_string(index++) + "]", visit); }
    return;
  }
  if (!cJSON_IsObject(node)) return;
  const std::string here = at.empty() ? steps[step] : at + "." + steps[step];
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(node, steps[step].c_str());
  if (member != nullptr) return Walk(member, steps, step + 1, here, visit);
  // Null is reported only when the last name is absent. If a holder further up is absent, nothing
  // is visited, so a required member may be lacking together with its optional holder.
  if (step + 1 == steps.size()) visit(nullptr, here);
}

// Tests valuedouble, since cJSON clamps valueint to the range of int and drops the fraction. 1 and
// 2.0 pass; 0, 1.5 and 2147483648 do not.
bool IsWhole(const cJSON* item) {
  return cJSON_IsNumber(item) && item->valuedouble >= 1 && item->valuedouble <= 2147483647.0 &&
         std::floor(item->valuedouble) == item->valuedouble;
}

// What is wrong with a member by its rule, or "" when nothing is.
std::string Fault(const cJSON* item, const Rule& rule) {
  // Only an absent member arrives as null. One written as JSON null is an item of its own and
  // fails the test of its kind, even if it is optional.
  if (item == nullptr) return rule.required ? "is missing" : "";
  switch (rule.kind) {
    case Kind::kObject:
      return cJSON_IsObject(item) ? "" : "must be an object";
    case Kind::kArray:
      return cJSON_IsArray(item) ? "" : "must be an array";
    case Kind::kString:
      return cJSON_IsString(item) ? "" : "must be a text";
    case Kind::kWhole:
      return IsWhole(item) ? "" : "must be a whole number from 1 to 2147483647";
    case Kind::kBool:
      return cJSON_IsBool(item) ? "" : "must be true or false";
    case Kind::kOneOf: {
      std::string choices;
      for (const char* const* value = rule.values; *value != nullptr; ++value) {
        if (cJSON_IsString(item) && std::string(item->valuestring) == *value) return "";
        choices += (choices.empty() ? "" : ", ") + std::string(*value);
      }
      return "must be one of " + choices;
    }
  }
  return "is not understood";
}

FormatCheck Refuse(int status, const std::string& message) { return FormatCheck{status, message}; }

// Parses `text` as the document `what` and checks it by `rules`; `tree` gets it when it passes.
template <std::size_t N>
FormatCheck Check(const char* what, const std::string& text, std::size_t maxBytes, const Rule (&rules)[N],
                  Owned<cJSON>& tree) {
  if (text.size() > maxBytes) {
    return Refuse(413, std::string(what) + " is longer than " + std::to_string(maxBytes) + " bytes");
  }
  // cJSON reads a C string and would take the part before the first NUL for the whole text. Such a
  // text is not parsed, and the NUL's place is reported.
  const std::size_t nul = text.find('\0');
  const char* end = nullptr;
  // The true makes cJSON refuse anything but whitespace after the document, as in "{} x"; on
  // failure it leaves in end the place where it gave up.
  tree.reset(nul == std::string::npos ? cJSON_ParseWithOpts(text.c_str(), &end, true) : nullptr);
  if (!tree) {
    const std::size_t at = nul != std::string::npos ? nul : (end != nullptr ? end - text.c_str() : 0);
    return Refuse(400, std::string(what) + " is not JSON (at byte " + std::to_string(at) + ")");
  }
  if (!cJSON_IsObject(tree.get())) return Refuse(400, std::string(what) + " must be a JSON object");
  FormatCheck check;
  for (const Rule& rule : rules) {
    Walk(tree.get(), Steps(rule.path), 0, "", [&](const cJSON* member, const std::string& at) {
      const std::string fault = Fault(member, rule);
      // Walk can't be stopped halfway, so the test of check.ok() keeps the first fault from being
      // overwritten by later items of the same array.
      if (check.ok() && !fault.empty()) check = Refuse(400, std::string(what) + ": " + at + " " + fault);
    });
    if (!check.ok()) return check;
  }
  return check;
}

}  // namespace

FormatCheck CheckCapabilities(const std::string& text) {
  Owned<cJSON> tree;
  return Check("capabilities", text, kMaxCapabilitiesBytes, kCapabilityRules, tree);
}

FormatCheck CheckTicket(const std::string& text) {
  if (text.empty()) return FormatCheck{};
  Owned<cJSON> tree;
  FormatCheck check = Check("ticket", text, kMaxTicketBytes, kTicketRules, tree);
  if (!check.ok()) return check;
  // A range that ends before it starts holds no page: a client's mistake, not a wish.
  Walk(tree.get(), Steps("print.page_range.interval[]"), 0, "", [&](const cJSON* interval, const std::string& at) {
    // Check has passed, so each interval is an object with a whole start, which is why start needs
    // no null test; end may be absent. 5 to 3 is refused, 3 to 3 is one page.
    const cJSON* start = cJSON_GetObjectItemCaseSensitive(interval, "start");
    const cJSON* end = cJSON_GetObjectItemCaseSensitive(interval, "end");
    if (check.ok() && end != nullptr && end->valuedouble < start->valuedouble) {
      check = Refuse(400, "ticket: " + at + ".end is before its start");
    }
  });
  return check;
}

cJSON* DocumentJson(const std::string& text) { return text.empty() ? nullptr : cJSON_Parse(text.c_str()); }

std::string DocumentHash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Hashes the bytes as they stand, not the parsed tree, so a change in whitespace or member order
  // gives another hash. A failed digest gives an empty text instead of 64 characters.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: byte 0x3F becomes "3f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace lsvc
