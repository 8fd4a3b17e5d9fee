/*
 * Loads the MySQL client library from the program's own folder on Windows and fills `api` with the
 * addresses of its functions. The steps stop at the first obstacle and leave the reason in
 * `failure`, whether the file is missing, does not load, or lacks a function.
 */
#include "mysql_client.h"
#include "quorin/system_error_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace quorin {

std::filesystem::path MySqlClientBesideProgram(const std::filesystem::path& programFolder) {
  return programFolder / "libmysql.dll";
}

bool LoadMySqlClient(const std::filesystem::path& programFolder, MySqlApi& api,
                     std::string& failure) {
  const auto beside = MySqlClientBesideProgram(programFolder);
  std::error_code ignored;
  if (!std::filesystem::exists(beside, ignored)) {
    failure = "Ne obstaja: " + beside.string();
    return false;
  }
  // The library's own dependencies are looked for beside it as well.
  HMODULE module = ::LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    failure = LastSystemErrorText();
    return false;
  }
  std::string missingText;
  // The error text is taken right after the lookup, before another system call can replace it, and
  // the first missing name wins.
  const std::string missing = ResolveMySqlApi(api, [&](const char* name) -> void* {
    FARPROC address = ::GetProcAddress(module, name);
    if (address == nullptr && missingText.empty()) {
      missingText = std::string(name) + ": " + LastSystemErrorText();
    }
    return reinterpret_cast<void*>(address);
  });
  if (!missing.empty()) {
    failure = missingText;
    return false;
  }
  // The module stays loaded, because the addresses now in `api` point into it.
  return true;
}

}  // namespace quorin
