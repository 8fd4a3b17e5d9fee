#include "quorin/xls_format.h"

#include <utility>

#include "xls/biff8_workbook.h"
#include "xls/compound_file.h"
#include "xls/compound_file_error.h"

namespace quorin {
namespace {

constexpr const char* kWorkbookStream = "Workbook";

// The desktop program keeps the Workbook stream in regular sectors, never in
// the mini stream of small streams: a shorter stream is padded with zeros
// after its last record, which every reader passes over.
constexpr std::size_t kMinWorkbookStream = 4096;

// Runs `call` on the compound file; its error comes out as the workbook's,
// with the same message.
template <typename Call>
decltype(auto) InCompoundFile(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const CompoundFileError& error) {
    if (error.Failure() == CompoundFileFailure::Read) {
      throw WorkbookReadError(error.what());
    }
    throw WorkbookWriteError(error.what());
  }
}

std::string InRegularSectors(std::string stream) {
  if (stream.size() < kMinWorkbookStream)
    stream.resize(kMinWorkbookStream, '\0');
  return stream;
}

class XlsFormat final : public WorkbookFormat {
 public:
  void Create(FileSystem& files, const std::filesystem::path& target, const HeaderRow& header,
              const std::vector<std::vector<WorkbookCell>>& rows) const override {
    StreamAppend appended = AppendRowsToWorkbookStream(NewWorkbookStream(header), rows);
    if (appended.rows < rows.size()) {
      throw WorkbookWriteError("novi list nima prostora za vse vrstice");
    }
    CompoundFile file;
    CompoundEntry workbook;
    workbook.name = kWorkbookStream;
    workbook.data = InRegularSectors(std::move(appended.stream));
    file.entries.push_back(std::move(workbook));
    InCompoundFile([&] { WriteCompoundFile(files, target, file); });
  }

  std::size_t Append(FileSystem& files, const std::filesystem::path& source,
                     const std::filesystem::path& target,
                     const std::vector<std::vector<WorkbookCell>>& rows) const override {
    CompoundFile file = InCompoundFile([&] { return ReadCompoundFileFrom(source); });
    CompoundEntry* workbook = file.FindStream(kWorkbookStream);
    if (!workbook) {
      if (file.FindStream("Book")) {
        throw WorkbookReadError("delovni zvezek je v starejši obliki Excel 5.0/95, ki ni podprta");
      }
      throw WorkbookReadError("dokument OLE2 nima toka Workbook");
    }
    StreamAppend appended = AppendRowsToWorkbookStream(workbook->data, rows);
    workbook->data = InRegularSectors(std::move(appended.stream));
    InCompoundFile([&] { WriteCompoundFile(files, target, file); });
    return appended.rows;
  }
};

}  // namespace

std::unique_ptr<WorkbookFormat> MakeXlsFormat() {
  return std::make_unique<XlsFormat>();
}

}  // namespace quorin
