// The one builder of vaga.ini files for the tests: sections and keys in the
// order they are set, CR LF line ends, as the editor writes the file.
//
//   VagaIni().Set("Nastavitve", "PisiLog", "1").Set("Povezava", "ip", ip)
//       .WriteTo(folder / "vaga.ini");
//
// Setting a key again replaces its value in place. Keys are written as
// given (no check against the schema), so a test can also write a key in
// other letter case or one that no program knows.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace quorin::test {

class VagaIni {
 public:
  VagaIni& Set(const std::string& section, const std::string& key, const std::string& value) {
    auto& keys = Section(section);
    for (auto& [name, old] : keys) {
      if (name == key) {
        old = value;
        return *this;
      }
    }
    keys.emplace_back(key, value);
    return *this;
  }
  // The service's log switch.
  VagaIni& LogOn(bool on = true) { return Set("Nastavitve", "PisiLog", on ? "1" : "0"); }
  // A complete serial link to `device`: 9600 baud, 8 data bits, no flow
  // control, no parity, 1 stop bit.
  VagaIni& SerialLink(const std::string& device) {
    return Set("Povezava", "comname", device)
        .Set("Povezava", "baudrate", "9600")
        .Set("Povezava", "databits", "8")
        .Set("Povezava", "flowcontrol", "None")
        .Set("Povezava", "parity", "None")
        .Set("Povezava", "stopbits", "1");
  }
  // A TCP link to a scale on this machine.
  VagaIni& TcpLink(int port) {
    return Set("Povezava", "ip", "127.0.0.1").Set("Povezava", "port", std::to_string(port));
  }
  // The MySQL target: `server`'s host, port, database and user (anything
  // with those members, such as MySqlServer), and `table`. The password is
  // the test's to set, in the file or in the environment.
  template <typename Server>
  VagaIni& SqlTarget(const Server& server, const std::string& table) {
    return Set("Cilj", "tip", "MySQL 5.6")
        .Set("SQL", "host", server.host)
        .Set("SQL", "port", server.port)
        .Set("SQL", "baza", server.database)
        .Set("SQL", "tabela", table)
        .Set("SQL", "user", server.user);
  }

  std::string Text() const {
    std::string text;
    for (const auto& [name, keys] : sections_) {
      text += "[" + name + "]\r\n";
      for (const auto& [key, value] : keys) {
        text += key + "=" + value + "\r\n";
      }
    }
    return text;
  }
  void WriteTo(const std::filesystem::path& file) const { WriteWholeFile(file, Text()); }

 private:
  using Keys = std::vector<std::pair<std::string, std::string>>;
  Keys& Section(const std::string& name) {
    for (auto& [existing, keys] : sections_) {
      if (existing == name) {
        return keys;
      }
    }
    return sections_.emplace_back(name, Keys{}).second;
  }
  std::vector<std::pair<std::string, Keys>> sections_;
};

}  // namespace quorin::test
