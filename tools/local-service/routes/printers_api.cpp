/*
 * Answers a connector's printer calls. Each handler takes its fields from the CallInput, passes
 * the caller's e-mail to the store so that it acts for that account, and turns the store's result
 * into JSON. Register and update both go through ReadChange, and the store is called only once its
 * refusal is clear. SendPrinter answers for a single printer and ListPrinters builds its own list,
 * while AddState writes the members that these answers and the console's AddPrinterDetails have in
 * common. Nothing is kept here between calls.
 */
#include "routes/printers_api.h"

#include <cjson/cJSON.h>

#include <optional>
#include <vector>

#include "routes/api.h"
#include "routes/json_views.h"
#include "state/print_formats.h"
#include "util/cjson_handles.h"

namespace lsvc {
namespace {

using cloudprint::Owned;

// A proxy's and a printer's name: what identifies a registered printer (a CUPS destination's name
// is at most 127 bytes).
constexpr std::size_t kMaxNameBytes = 256;
// What a device says of a printer's state: IPP keeps a printer's state message to 1023 bytes.
constexpr std::size_t kMaxStateMessageBytes = 1024;
// With the keyword limit below, this bounds the stored text: 64 keywords of 255 bytes and 63
// commas make at most 16383 bytes.
constexpr std::size_t kMaxStateReasons = 64;
constexpr std::size_t kMaxStateReasonBytes = 255;

// Matched exactly, so "Idle" is refused. The refusal in ReadChange spells these names out again,
// so a new state has to be added in both places.
const char* const kStates[] = {"idle", "printing", "stopped"};

// The cast matters where char is signed: the bytes of a UTF-8 letter outside ASCII would be
// negative there, count as below 0x20 and get the name refused.
bool HasControlCharacters(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Why a proxy's or printer's name is refused, or "" when it is not.
std::string NameFault(const std::string& field, const std::string& value) {
  if (value.empty()) return "Missing parameter: " + field;
  // The limit counts bytes, not characters: 100 characters of three bytes each are 300 bytes and
  // too long.
  if (value.size() > kMaxNameBytes) return field + " is longer than " + std::to_string(kMaxNameBytes) + " bytes";
  if (HasControlCharacters(value)) return field + " holds control characters";
  return "";
}

// An empty text is no keyword, which is how Reasons comes to refuse "a,,b" and "a,".
bool IsKeyword(const std::string& text) {
  return !text.empty() && text.size() <= kMaxStateReasonBytes &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
             std::string::npos;
}

// The reasons as stored: keywords (letters, digits and ".-_"), comma-separated, blanks around
// each dropped. Nothing when one is not such a keyword, or when there are too many.
std::optional<std::string> Reasons(const std::string& text) {
  // A blank field means no reasons, which is a valid answer and not nullopt. Without this line the
  // loop would meet one empty keyword and refuse it.
  if (Trim(text).empty()) return std::string();
  std::string stored;
  std::size_t count = 0;
  for (std::size_t from = 0;;) {
    const std::size_t comma = text.find(',', from);
    // For "a, b" the first pass takes "a" up to the comma at 1, the second starts at 2, finds no
    // comma and takes the rest, so "a,b" is stored. With no comma the count is npos, which substr
    // reads as "to the end".
    const std::string reason = Trim(text.substr(from, comma == std::string::npos ? comma : comma - from));
    // The count goes up only for a valid keyword, so the 64th still passes and the 65th is
    // refused.
    if (!IsKeyword(reason) || ++count > kMaxStateReasons) return std::nullopt;
    stored += (stored.empty() ? "" : ",") + reason;
    if (comma == std::string::npos) return stored;
    // After a comma at the very end this equals the text's size, which substr still accepts: it
    // gives an empty reason, refused on the next pass.
    from = comma + 1;
  }
}

// The capabilities and state a register or an update brings, checked; `refusal` set when one
// is not right.
PrinterChange ReadChange(const CallInput& in, FormatCheck& refusal) {
  // Callers must look at `refusal` before using the result, since a refused change comes back
  // partly filled. An empty field counts as not given: register and update decide for themselves
  // which of them they need.
  PrinterChange change;
  change.capabilities = in.field("capabilities");
  if (!change.capabilities.empty()) {
    refusal = CheckCapabilities(change.capabilities);
    if (!refusal.ok()) return change;
  }
  change.state = in.field("state");
  change.stateMessage = in.field("state_message");
  const std::string reasons = in.field("state_reasons");
  if (change.state.empty()) {
    // A message or reasons without a state would describe nothing, so they are refused here and
    // not silently dropped.
    if (!change.stateMessage.empty() || !reasons.empty()) {
      refusal = FormatCheck{400, "state_message and state_reasons go with a state"};
    }
    return change;
  }
  bool known = false;
  for (const char* state : kStates) known = known || change.state == state;
  if (!known) {
    refusal = FormatCheck{400, "state must be idle, printing or stopped, not \"" + ForLog(change.state, 40) + "\""};
    return change;
  }
  if (change.stateMessage.size() > kMaxStateMessageBytes) {
    refusal = FormatCheck{400, "state_message is longer than " + std::to_string(kMaxStateMessageBytes) + " bytes"};
    return change;
  }
  // All or nothing: one bad keyword refuses the whole list, so no part of it reaches the change.
  const std::optional<std::string> stored = Reasons(reasons);
  if (!stored) {
    refusal = FormatCheck{400, "state_reasons must be at most " + std::to_string(kMaxStateReasons) +
                                   " comma-separated keywords (letters, digits and \".-_\")"};
    return change;
  }
  change.stateReasons = *stored;
  return change;
}

// A printer as these calls show it; a registered one with its proxy, state and times, and its
// capabilities (or only their hash, in a list).
void AddState(cJSON* p, const Printer& printer) {
  cJSON_AddStringToObject(p, "proxy", printer.proxy.c_str());
  cJSON_AddStringToObject(p, "state", printer.state.c_str());
  cJSON_AddStringToObject(p, "stateMessage", printer.stateMessage.c_str());
  cJSON* reasons = cJSON_AddArrayToObject(p, "stateReasons");
  // Splits the comma-separated form that Reasons builds. An empty text skips the loop and leaves
  // an empty array; after the last reason `from` is one past the size, which ends it.
  for (std::size_t from = 0; from < printer.stateReasons.size();) {
    std::size_t comma = printer.stateReasons.find(',', from);
    if (comma == std::string::npos) comma = printer.stateReasons.size();
    cJSON_AddItemToArray(reasons, cJSON_CreateString(printer.stateReasons.substr(from, comma - from).c_str()));
    from = comma + 1;
  }
}

// The caller owns the returned tree. A printer that is not registered stops after its state and
// has no times, hash or capabilities.
cJSON* PrinterJson(const Printer& printer, bool withCapabilities) {
  cJSON* p = PrinterSummaryJson(printer);
  AddState(p, printer);
  if (!printer.registered()) return p;
  cJSON_AddNumberToObject(p, "createTime", static_cast<double>(printer.createMs));
  cJSON_AddNumberToObject(p, "updateTime", static_cast<double>(printer.updateMs));
  // Given in a list too, so that a reader can tell whether capabilities changed without receiving
  // the document.
  cJSON_AddStringToObject(p, "capabilitiesHash", DocumentHash(printer.capabilities).c_str());
  if (withCapabilities) {
    // When the text gives no JSON the member is left out. Otherwise the printer's tree takes the
    // parsed document over and frees it.
    if (cJSON* capabilities = DocumentJson(printer.capabilities))
      cJSON_AddItemToObject(p, "capabilities", capabilities);
  }
  return p;
}

// The result's printer is read only when the status is 200. An empty message leaves "message" out
// of the answer, as ShowPrinter wants it.
void SendPrinter(httplib::Response& res, const PrinterResult& result, const std::string& message,
                 bool withCapabilities) {
  if (result.status != 200) return SendFailure(res, result.status, result.message);
  Owned<cJSON> body(cJSON_CreateObject());
  cJSON_AddTrueToObject(body.get(), "success");
  if (!message.empty()) cJSON_AddStringToObject(body.get(), "message", message.c_str());
  cJSON_AddItemToObject(body.get(), "printer", PrinterJson(result.printer, withCapabilities));
  SendJson(res, 200, body);
}

// The `type` (or `name`) of each option of a capabilities section, as a list.
void AddOptionNames(cJSON* offers, const char* as, const cJSON* section, const char* member) {
  // cJSON's lookups accept null and give null, so a missing section ends here and adds no member
  // at all. A section with an empty "option" array does get an empty list.
  const cJSON* options = cJSON_GetObjectItemCaseSensitive(section, "option");
  if (!cJSON_IsArray(options)) return;
  cJSON* names = cJSON_AddArrayToObject(offers, as);
  const cJSON* option = nullptr;
  cJSON_ArrayForEach(option, options) {
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(option, member);
    if (cJSON_IsString(name)) cJSON_AddItemToArray(names, cJSON_CreateString(name->valuestring));
  }
}

}  // namespace

// "offers" is added before the capabilities are looked at, so the console finds the object even
// when it is empty.
void AddPrinterDetails(cJSON* item, const Printer& printer) {
  AddState(item, printer);
  cJSON* offers = cJSON_AddObjectToObject(item, "offers");
  // The section pointers below point into this tree, which is freed on return. What goes into
  // `offers` is copied, so it outlives the tree.
  Owned<cJSON> capabilities(DocumentJson(printer.capabilities));
  const cJSON* section = cJSON_GetObjectItemCaseSensitive(capabilities.get(), "printer");
  if (section == nullptr) return;
  const cJSON* max = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(section, "copies"), "max");
  if (cJSON_IsNumber(max)) cJSON_AddNumberToObject(offers, "copies", max->valuedouble);
  AddOptionNames(offers, "duplex", cJSON_GetObjectItemCaseSensitive(section, "duplex"), "type");
  AddOptionNames(offers, "color", cJSON_GetObjectItemCaseSensitive(section, "color"), "type");
  AddOptionNames(offers, "orientation", cJSON_GetObjectItemCaseSensitive(section, "page_orientation"), "type");
  AddOptionNames(offers, "media", cJSON_GetObjectItemCaseSensitive(section, "media_size"), "name");
  if (cJSON_GetObjectItemCaseSensitive(section, "page_range") != nullptr) cJSON_AddTrueToObject(offers, "pageRange");
}

void RegisterPrinter(const CallInput& in, httplib::Response& res) {
  const std::string proxy = in.field("proxy");
  const std::string name = in.field("name");
  // The proxy comes first, so a request lacking both names is told of the proxy.
  for (const std::string& fault : {NameFault("proxy", proxy), NameFault("name", name)}) {
    if (!fault.empty()) return SendFailure(res, 400, fault);
  }
  // Checked here because ReadChange takes missing capabilities as "unchanged", which suits an
  // update only.
  if (in.field("capabilities").empty()) return SendFailure(res, 400, "Missing parameter: capabilities");
  FormatCheck refusal;
  const PrinterChange change = ReadChange(in, refusal);
  if (!refusal.ok()) return SendFailure(res, refusal.status, refusal.message);
  const PrinterResult result = in.store.Register(in.caller.email, proxy, name, change);
  SendPrinter(res, result, result.created ? "Printer registered." : "Printer already registered: updated.", true);
}

void UpdatePrinter(const CallInput& in, httplib::Response& res) {
  FormatCheck refusal;
  const PrinterChange change = ReadChange(in, refusal);
  if (!refusal.ok()) return SendFailure(res, refusal.status, refusal.message);
  // Comes after ReadChange, so a lone state_message gets the more precise refusal about its
  // missing state.
  if (change.capabilities.empty() && change.state.empty()) {
    return SendFailure(res, 400, "Nothing to update: give capabilities or a state");
  }
  // The printer id goes to the store as it came; an id the store does not accept is answered with
  // the status and message of its result.
  SendPrinter(res, in.store.UpdatePrinter(in.caller.email, in.field("printerid"), change), "Printer updated.", true);
}

void DeletePrinter(const CallInput& in, httplib::Response& res) {
  // The answer shows the printer from the store's result, without its capabilities.
  SendPrinter(res, in.store.DeletePrinter(in.caller.email, in.field("printerid")), "Printer deleted.", false);
}

void ListPrinters(const CallInput& in, httplib::Response& res) {
  const std::string proxy = in.field("proxy");
  // Only an empty proxy is refused. A proxy for which the store returns no printers gets a success
  // with an empty list.
  if (proxy.empty()) return SendFailure(res, 400, "Missing parameter: proxy");
  Owned<cJSON> body(cJSON_CreateObject());
  cJSON_AddTrueToObject(body.get(), "success");
  cJSON* list = cJSON_AddArrayToObject(body.get(), "printers");
  for (const Printer& printer : in.store.PrintersOfProxy(in.caller.email, proxy)) {
    cJSON_AddItemToArray(list, PrinterJson(printer, false));
  }
  SendJson(res, 200, body);
}

void ShowPrinter(const CallInput& in, httplib::Response& res) {
  SendPrinter(res, in.store.PrinterOf(in.caller.email, in.field("printerid")), "", true);
}

}  // namespace lsvc
