#include "mysql_client.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace quorin {

namespace {

std::string LastErrorText() {
  char* text = nullptr;
  const DWORD code = ::GetLastError();
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result =
      length > 0 ? std::string(text, length) : "Windows error " + std::to_string(code);
  ::LocalFree(text);
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n')) {
    result.pop_back();
  }
  return result;
}

}  // namespace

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
    failure = LastErrorText();
    return false;
  }
  std::string missingText;
  const std::string missing = ResolveMySqlApi(api, [&](const char* name) -> void* {
    FARPROC address = ::GetProcAddress(module, name);
    if (address == nullptr && missingText.empty()) {
      missingText = std::string(name) + ": " + LastErrorText();
    }
    return reinterpret_cast<void*>(address);
  });
  if (!missing.empty()) {
    failure = missingText;
    return false;
  }
  return true;
}

}  // namespace quorin
