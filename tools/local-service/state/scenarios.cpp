/*
 * Turns form-encoded text into armed scenarios and hands them out when a call, a printer or a
 * connection matches. Arm checks the whole text on a local object before anything changes, then
 * stores it in armed_; Take, PrinterGone and ConnectionIdle search that list in arming order, and
 * Disarm removes from it. mutex_ guards armed_ and nextId_. It is never held while the sign-ins
 * are called, since they call in here under their own lock and taking the two in the reverse order
 * could deadlock.
 */
#include "state/scenarios.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace lsvc {
namespace {

// Standing kinds stay armed until disarmed; the others fire `count` times (default 1).
struct Kind {
  const char* name;
  // Arm turns true into remaining = -1, which Take never counts down, and refuses a count for such
  // a kind.
  bool standing;
  const char* what;  // how the console lists it
};
const Kind kScenarioKinds[] = {
    {"status", false, "answer with a chosen status and body"},
    {"delay", false, "answer late"},
    {"drop", false, "drop the connection"},
    {"expire-tokens", false, "expire every access token"},
    {"revoke", true, "revoke the refresh token"},
    {"rotate", false, "rotate the login token"},
    {"printer-gone", true, "a printer is gone from search"},
    {"idle-close", true, "close idle connections"},
    {"not-pdf", false, "replace the document by a non-PDF"},
};

// A plain decimal ("12", "0.5"): no sign, exponent, hexadecimal or infinity, as a person types
// a count or a number of seconds.
bool ToNumber(const std::string& text, double low, double high, double& out) {
  // Without a point, substr takes the whole text and there is no fraction to test. ".5" and "12."
  // fail on an empty part, "1.2.3" on the second point in the fraction.
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  const auto digits = [](const std::string& part) {
    return !part.empty() && part.size() <= 15 && part.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(whole) || (point != std::string::npos && !digits(fraction))) return false;
  const double value = std::strtod(text.c_str(), nullptr);
  if (!(value >= low && value <= high)) return false;
  out = value;
  return true;
}

// Well-formed UTF-8 without NUL: what the console shows and a body may carry.
bool IsCleanText(const std::string& text) {
  // Each round takes one character: the lead byte tells how many continuation bytes follow. C0, C1
  // and anything above F4 begin no valid character, and 80 to BF can't lead one.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    std::size_t more = 0;
    if (c < 0x80) {
      more = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
    } else {
      return false;
    }
    // A character cut off at the end is refused before its missing bytes are read: a lone C3 gives
    // 0 + 1 >= 1.
    if (i + more >= text.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    if (more == 2) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return false;  // overlong, surrogate
    } else if (more == 3) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90)) return false;  // overlong, past U+10FFFF
    }
    i += more + 1;
  }
  return true;
}

}  // namespace

std::string Scenario::Describe() const {
  std::string text;
  // The table's wording is the default; the kinds below that carry a value replace it or add to
  // it. A status scenario with 503 and the call fetch reads "answer 503, call fetch".
  for (const Kind& k : kScenarioKinds) {
    if (kind == k.name) text = k.what;
  }
  if (kind == "status") text = "answer " + std::to_string(status);
  if (kind == "delay") {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", seconds);
    text = std::string("answer ") + shown + " s late";
  }
  if (kind == "drop")
    text = cutAt < 0 ? "drop the connection after the header"
                     : "drop the connection after " + std::to_string(cutAt) + " body bytes";
  if (kind == "revoke") text += " of " + (account.empty() ? std::string("every account") : account);
  if (kind == "printer-gone") text = "printer " + printer + " is gone from search";
  if (kind == "idle-close") {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", seconds);
    text = std::string("close connections idle for ") + shown + " s";
  }
  if (!job.empty()) text += ", job " + job;
  // These kinds don't wait for a call, so an empty call is left unsaid for them instead of being
  // shown as "any call".
  const bool callless = kind == "revoke" || kind == "printer-gone" || kind == "idle-close";
  text += call.empty() ? (callless ? "" : ", any call") : ", call " + call;
  return text;
}

bool Scenarios::Arm(const std::string& spec, Scenario& armed, std::string& error) {
  Scenario s;
  const Kind* kind = nullptr;
  double count = 1;
  bool countGiven = false;
  if (spec.size() > kMaxSpecBytes) {
    error = "a scenario takes at most " + std::to_string(kMaxSpecBytes) + " bytes";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (armed_.size() >= kMaxArmed) {
      error = "at most " + std::to_string(kMaxArmed) + " scenarios are armed at once: disarm one first";
      return false;
    }
  }
  for (const auto& [key, value] : DecodeForm(spec)) {
    double number = 0;
    if (!IsCleanText(key) || !IsCleanText(value)) {
      error = "a scenario's text must be UTF-8 without NUL";
      return false;
    }
    if (key == "kind") {
      for (const Kind& k : kScenarioKinds) {
        if (value == k.name) kind = &k;
      }
      if (kind == nullptr) {
        error = "unknown scenario kind \"" + value + "\"";
        return false;
      }
      s.kind = value;
    } else if (key == "call") {
      if (!value.empty() && std::find(calls_.begin(), calls_.end(), value) == calls_.end()) {
        error = "unknown call \"" + value + "\"";
        return false;
      }
      s.call = value;
    } else if (key == "count") {
      // The range test comes first, so the cast to int can't overflow; "2.0" passes and "2.5" is
      // refused.
      if (!ToNumber(value, 1, 1000000, count) || count != static_cast<int>(count)) {
        error = "count takes a whole number from 1 to 1000000";
        return false;
      }
      countGiven = true;
    } else if (key == "status") {
      if (!ToNumber(value, 100, 599, number) || number != static_cast<int>(number)) {
        error = "status takes an HTTP status from 100 to 599";
        return false;
      }
      s.status = static_cast<int>(number);
    } else if (key == "body") {
      s.body = value;
    } else if (key == "seconds") {
      if (!ToNumber(value, 0, 3600, s.seconds)) {
        error = "seconds takes a number from 0 to 3600";
        return false;
      }
    } else if (key == "at") {
      if (value == "header") {
        s.cutAt = -1;
      } else if (!ToNumber(value, 0, 1e12, number) || number != static_cast<long long>(number)) {
        error = "at takes \"header\" or a byte count";
        return false;
      } else {
        s.cutAt = static_cast<long long>(number);
      }
    } else if (key == "printer") {
      s.printer = value;
    } else if (key == "job") {
      s.job = value;
    } else if (key == "account") {
      s.account = value;
    } else {
      error = "unknown scenario field \"" + key + "\"";
      return false;
    }
  }
  // What a kind needs is tested after the loop, as the fields may come in any order. A status of 0
  // then means that none was given, for the loop takes none below 100.
  if (kind == nullptr) {
    error =
        "a scenario needs a kind: status, delay, drop, expire-tokens, revoke, rotate, printer-gone, not-pdf or "
        "idle-close";
    return false;
  }
  if (s.kind == "status" && s.status == 0) {
    error = "a status scenario needs a status";
    return false;
  }
  if (s.kind == "printer-gone" && s.printer.empty()) {
    error = "a printer-gone scenario needs a printer";
    return false;
  }
  if (s.kind == "idle-close" && !(s.seconds > 0)) {
    error = "an idle-close scenario needs seconds (more than 0)";
    return false;
  }
  if (kind->standing && countGiven) {
    error = "a " + s.kind + " scenario stays armed until it is disarmed: it takes no count";
    return false;
  }
  s.remaining = kind->standing ? -1 : static_cast<int>(count);
  // The sign-ins are never called with this lock held: they call in here, under their own.
  if (s.kind == "revoke") signIns_.Revoke(s.account);
  // Without a call to wait for, the tokens expire at once: that is the one firing.
  const bool now = s.kind == "expire-tokens" && s.call.empty();
  if (now) signIns_.ExpireAccessTokens();
  std::lock_guard<std::mutex> lock(mutex_);
  s.id = nextId_++;
  // It has fired already, so it is returned but not stored: Armed does not list it and Disarm does
  // not find its id. A count given with it plays no part.
  if (now) {
    s.remaining = 0;
    s.fired = 1;
  } else {
    armed_.push_back(s);
  }
  armed = s;
  return true;
}

bool Scenarios::Disarm(int id) {
  Scenario gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(armed_.begin(), armed_.end(), [id](const Scenario& s) { return s.id == id; });
    if (it == armed_.end()) return false;
    gone = *it;
    armed_.erase(it);
  }
  // Runs on a copy, after the entry and the lock are gone. The account goes back spelled as Arm
  // gave it to Revoke, which Unrevoke needs to find it. With two revokes armed for one account, it
  // stays revoked until both are disarmed.
  if (gone.kind == "revoke") signIns_.Unrevoke(gone.account);
  return true;
}

std::vector<Scenario> Scenarios::Armed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return armed_;
}

std::optional<Scenario> Scenarios::Take(const std::string& kind, const std::string& call, const std::string& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    // An empty call or job in the scenario matches anything, but a scenario for one job does not
    // match a caller that passes none.
    if (it->kind != kind || !(it->call.empty() || it->call == call) || !(it->job.empty() || it->job == job)) continue;
    ++it->fired;
    // Copied before the count goes down and the entry may be erased. With count=2 the first firing
    // returns fired 1 and remaining 2, the second fired 2 and remaining 1, and then the entry is
    // gone.
    Scenario fired = *it;
    if (it->remaining > 0 && --it->remaining == 0) armed_.erase(it);
    return fired;
  }
  return std::nullopt;
}

bool Scenarios::PrinterGone(const std::string& printerId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Scenario& s : armed_) {
    // The first match is the one counted, and remaining stays as it is, so the printer is hidden
    // until the scenario is disarmed.
    if (s.kind == "printer-gone" && s.printer == printerId) {
      ++s.fired;
      return true;
    }
  }
  return false;
}

// Passed on even with no idle-close armed, as one may have been disarmed after this connection was
// handed to the closer.
void Scenarios::ConnectionBusy(int fd) { closer_.Busy(fd); }

std::optional<Scenario> Scenarios::ConnectionIdle(int fd) {
  std::optional<Scenario> idleClose;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Scenario& s : armed_) {
      if (s.kind != "idle-close") continue;
      // Counts connections that went idle, whether or not they are closed later. Only the oldest
      // idle-close applies, even if a later one has fewer seconds.
      ++s.fired;
      idleClose = s;
      break;
    }
  }
  if (idleClose) closer_.Idle(fd, idleClose->seconds);
  return idleClose;
}

}  // namespace lsvc
