// The Windows port list, read from a registry key of the test's own under
// HKEY_CURRENT_USER that stands in for HARDWARE\DEVICEMAP\SERIALCOMM.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorin/port_list.h"

namespace quorin {
namespace {

const wchar_t* const kKey = L"Software\\QuorinTest\\SERIALCOMM";

class RegistryKey {
 public:
  RegistryKey() {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QuorinTest");
    EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key_, nullptr),
              ERROR_SUCCESS);
  }
  ~RegistryKey() {
    ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QuorinTest");
  }
  void Set(const std::wstring& name, const std::wstring& data, DWORD type = REG_SZ) {
    ASSERT_EQ(
        ::RegSetValueExW(key_, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                         static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
  }
  void SetNumber(const std::wstring& name, DWORD value) {
    ASSERT_EQ(::RegSetValueExW(key_, name.c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
  }
  std::vector<std::wstring> ValueNames() const {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD length = 256;
      if (::RegEnumValueW(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        return names;
      names.emplace_back(name, length);
    }
  }

 private:
  HKEY key_ = nullptr;
};

TEST(PortListWinTest, ListsTheDataOfEveryStringValueInRegistryOrder) {
  RegistryKey key;
  key.Set(L"\\Device\\Serial2", L"COM3");
  key.Set(L"\\Device\\Serial0", L"COM1");
  key.Set(L"\\Device\\VCP0", L"COM 7,a");  // a blank and a comma stay one entry
  key.Set(L"\\Device\\Serial9", L"COM\u010d");
  key.SetNumber(L"\\Device\\Odd", 5);  // not a port name: passed over
  key.Set(L"\\Device\\Dup", L"COM3");  // not de-duplicated

  // In the order the registry enumerates the values (its own, neither the
  // order they were added nor sorted by name).
  std::vector<std::string> expected;
  for (const std::wstring& name : key.ValueNames()) {
    if (name == L"\\Device\\Serial2" || name == L"\\Device\\Dup")
      expected.push_back("COM3");
    else if (name == L"\\Device\\Serial0")
      expected.push_back("COM1");
    else if (name == L"\\Device\\VCP0")
      expected.push_back("COM 7,a");
    else if (name == L"\\Device\\Serial9")
      expected.push_back("COM\xc4\x8d");
  }
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(ListSerialPorts(L"Software\\QuorinTest\\SERIALCOMM"), expected);
}

TEST(PortListWinTest, MissingOrEmptyKeyGivesAnEmptyList) {
  {
    RegistryKey key;
    EXPECT_TRUE(ListSerialPorts(L"Software\\QuorinTest\\SERIALCOMM").empty());
  }
  EXPECT_TRUE(ListSerialPorts(L"Software\\QuorinTest\\SERIALCOMM").empty());
}

}  // namespace
}  // namespace quorin
