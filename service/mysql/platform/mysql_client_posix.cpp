#include <dlfcn.h>

#include "mysql_client.h"

namespace quorin {

std::filesystem::path MySqlClientBesideProgram(const std::filesystem::path& programFolder) {
  return programFolder / "libmariadb.so.3";
}

bool LoadMySqlClient(const std::filesystem::path& programFolder, MySqlApi& api,
                     std::string& failure) {
  const auto beside = MySqlClientBesideProgram(programFolder);
  std::error_code ignored;
  void* handle = nullptr;
  if (std::filesystem::exists(beside, ignored)) {
    // A library put beside the program is meant to be used: when it does not
    // load, say why instead of quietly taking the system's.
    handle = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      failure = ::dlerror();
      return false;
    }
  } else {
    handle = ::dlopen("libmariadb.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      failure = "Ne obstaja: " + beside.string();
      return false;
    }
  }
  std::string missingText;
  const std::string missing = ResolveMySqlApi(api, [&](const char* name) -> void* {
    ::dlerror();
    void* address = ::dlsym(handle, name);
    if (address == nullptr && missingText.empty()) {
      const char* text = ::dlerror();
      missingText = text != nullptr ? text : name;
    }
    return address;
  });
  if (!missing.empty()) {
    failure = missingText;
    return false;
  }
  return true;
}

}  // namespace quorin
