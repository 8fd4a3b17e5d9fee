// The workbook store's own helpers shared between its files: the name of a
// file beside another, the state of a file as a queued record's note keeps
// it, the log line of a journal found beside the file, and the append
// options with a journal owner.
//
// Plain functions: no state of their own, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorin/workbook_store.h"
#include "zip/rollback_journal.h"

namespace quorin {

std::filesystem::path Beside(const std::filesystem::path& file, std::string_view suffix);
std::string FileStateText(const std::filesystem::path& file);
std::optional<std::string> SettlementLine(const JournalSettlement& settled,
                                          const std::filesystem::path& file,
                                          const std::filesystem::path& target);
AppendOptions WithOwner(AppendOptions options, const JournalOwner& owner);

}  // namespace quorin
