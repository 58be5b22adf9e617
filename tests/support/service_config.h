// The local service's configuration file as data: the [service] settings, the OAuth client, the
// accounts, their printers and the jobs queued at the first start. Text() writes it in the
// service's own format, so no test spells out sections by hand.
#ifndef CPTEST_SERVICE_CONFIG_H
#define CPTEST_SERVICE_CONFIG_H

#include <string>
#include <utility>
#include <vector>

namespace cptest {

struct ServiceConfig {
  struct Account {
    std::string email, password, refreshToken;  // an empty credential is left out
  };
  struct Printer {
    std::string id, name, owner;  // an empty name is left out
  };
  struct Job {
    std::string printer, title, file;  // an empty title is left out
  };

  std::vector<std::pair<std::string, std::string>> service;  // [service] settings, in order
  std::string clientId, clientSecret;                        // [oauth-client], when clientId is set
  std::vector<Account> accounts;
  std::vector<Printer> printers;
  std::vector<Job> jobs;

  std::string Text() const {
    std::string text;
    if (!service.empty()) text += "[service]\n";
    for (const auto& [key, value] : service) text += key + " = " + value + "\n";
    if (!clientId.empty())
      text += "[oauth-client]\nclient_id = " + clientId + "\nclient_secret = " + clientSecret + "\n";
    for (const Account& account : accounts) {
      text += "[account " + account.email + "]\n";
      if (!account.password.empty()) text += "password = " + account.password + "\n";
      if (!account.refreshToken.empty()) text += "refresh_token = " + account.refreshToken + "\n";
    }
    for (const Printer& printer : printers) {
      text += "[printer " + printer.id + "]\n";
      if (!printer.name.empty()) text += "name = " + printer.name + "\n";
      text += "owner = " + printer.owner + "\n";
    }
    for (const Job& job : jobs) {
      text += "[job]\nprinter = " + job.printer + "\n";
      if (!job.title.empty()) text += "title = " + job.title + "\n";
      text += "file = " + job.file + "\n";
    }
    return text;
  }
};

}  // namespace cptest

#endif
