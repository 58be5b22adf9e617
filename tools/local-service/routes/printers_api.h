// The calls with which a connector shares a device's printers: `register`, `update`, `delete`,
// `list` (a proxy's printers) and `printer` (one, with its capabilities). They are routed,
// authorized and answered as every cloud print call is (routes/calls.cpp); what they store is the
// store's.
#ifndef CLOUDPRINT_LOCAL_SERVICE_PRINTERS_API_H
#define CLOUDPRINT_LOCAL_SERVICE_PRINTERS_API_H

#include <httplib.h>

#include <functional>
#include <string>

#include "state/print_formats.h"
#include "state/signin.h"
#include "state/store.h"

namespace lsvc {

// A call's request as a handler outside calls.cpp gets it: its fields, the store, its caller.
struct CallInput {
  std::function<std::string(const std::string&)> field;  // a field's first value, "" when it has none
  Store& store;
  const Caller& caller;
};

// Their request bodies: a capabilities document escaped in a form takes up to three times its
// own bytes.
inline constexpr std::size_t kPrinterBodyBytes = 3 * kMaxCapabilitiesBytes + 64 * 1024;

// What the console shows of a printer beside its name and owner: its `proxy`, `state`,
// `stateMessage` and `stateReasons`, and `offers`, a digest of its capabilities (`copies`, the
// most copies; `duplex`, `color` and `orientation`, their option types; `media`, the size names;
// `pageRange`), with only what the capabilities hold.
void AddPrinterDetails(cJSON* item, const Printer& printer);

void RegisterPrinter(const CallInput& in, httplib::Response& res);
void UpdatePrinter(const CallInput& in, httplib::Response& res);
void DeletePrinter(const CallInput& in, httplib::Response& res);
void ListPrinters(const CallInput& in, httplib::Response& res);
void ShowPrinter(const CallInput& in, httplib::Response& res);

}  // namespace lsvc

#endif
