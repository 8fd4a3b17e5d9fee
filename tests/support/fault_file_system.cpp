/*
 * Passes file operations on to the native file system while counting them as steps, and throws
 * SimulatedCrash when the step limit is reached. Given a root folder, it also mirrors that folder
 * as a tree of nodes, each with its live state, its flushed state and the changes pending between
 * the two. While recording, each modelled change adds a cut point holding a copy of the whole
 * model. PowerCutStates turns a cut point into the disk contents a power cut there could leave,
 * and Materialise writes one of them into a real folder. The model is updated after the native
 * call, under the layer's lock.
 */
#include "support/fault_file_system.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>

namespace quorin::test {

namespace {

// A time that cannot be read becomes the default value, which Materialise takes as unknown and
// does not set.
std::filesystem::file_time_type ChangedAt(const std::filesystem::path& real) {
  std::error_code ec;
  const auto at = std::filesystem::last_write_time(real, ec);
  return ec ? std::filesystem::file_time_type{} : at;
}

// Applies the first `keep` bytes of a write; a truncation ignores `keep` and is applied whole. A
// gap before the offset is filled with zeros: "abc" with "XY" written at 5 and keep 1 becomes
// "abc", two zero bytes and "X", six bytes in all.
void Apply(std::string& content, const DiskModel::FileChange& change, std::size_t keep) {
  if (change.truncate) {
    content.resize(static_cast<std::size_t>(change.offset));
    return;
  }
  const std::size_t length = std::min(keep, change.bytes.size());
  const std::size_t end = static_cast<std::size_t>(change.offset) + length;
  if (content.size() < end) {
    content.resize(end, '\0');
  }
  std::copy_n(change.bytes.begin(), length, content.begin() + static_cast<long>(change.offset));
}

// One pending change of the model: a file's write or truncation, or a
// folder's entry change.
struct Unit {
  int node;
  // Position in the node's pendingEntries for a folder, in its pending for a file.
  std::size_t index;
};

struct Variant {
  std::vector<bool> keep;  // by unit
  // -1 matches no unit, so nothing is torn. A torn unit must also be set in `keep`, or it is
  // dropped whole.
  int torn = -1;           // the unit kept only in part
  std::size_t tornKeep = 0;
  std::string description;
};

// Replays the kept changes over the flushed state, from the root down. A file or folder whose name
// did not survive in its parent is not reached, so its content is lost with it, even if that
// content was flushed.
DiskState Build(const DiskModel& disk, const std::vector<Unit>& units, const Variant& variant) {
  // What each node keeps of its pending changes.
  std::map<int, std::vector<std::pair<std::size_t, std::size_t>>> kept;  // node -> (index, bytes)
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (variant.keep[u]) {
      // Units are listed by node and then by age, so each node's kept changes are replayed in the
      // order they were made. The maximum size means the whole write, as Apply cuts it to the
      // length of the bytes.
      kept[units[u].node].push_back(
          {units[u].index, static_cast<int>(u) == variant.torn
                               ? variant.tornKeep
                               : std::numeric_limits<std::size_t>::max()});
    }
  }
  DiskState state;
  state.description = variant.description;
  std::function<void(int, const std::filesystem::path&)> walk =
      [&](int id, const std::filesystem::path& at) {
        const DiskModel::Node& node = disk.nodes[static_cast<std::size_t>(id)];
        std::map<std::string, int> entries = node.flushedEntries;
        for (const auto& [index, bytes] : kept[id]) {
          (void)bytes;
          // One folder change may carry several names, which are then kept or lost together; a
          // negative target removes the name.
          for (const auto& [name, target] : node.pendingEntries[index].names) {
            if (target < 0) {
              entries.erase(name);
            } else {
              entries[name] = target;
            }
          }
        }
        for (const auto& [name, child] : entries) {
          const DiskModel::Node& entry = disk.nodes[static_cast<std::size_t>(child)];
          const std::filesystem::path path = at / name;
          DiskState::Entry& out = state.entries[path];
          out.folder = entry.folder;
          if (entry.folder) {
            walk(child, path);
            continue;
          }
          out.bytes = entry.flushed;
          out.changedAt = entry.flushedAt;
          // A later write can be kept while an earlier one is lost: on an empty flushed file,
          // losing 4 bytes at 0 and keeping 4 at 4 gives four zero bytes and then the data. The
          // file's time is that of the last change kept, torn or not.
          for (const auto& [index, bytes] : kept[child]) {
            Apply(out.bytes, entry.pending[index], bytes);
            out.changedAt = entry.pending[index].changedAt;
          }
        }
      };
  // Node 0 is the root folder; starting from an empty path makes the entries' paths relative to
  // it.
  walk(0, {});
  return state;
}

}  // namespace

// Leaves the description out, so that two variants with the same result count as one state.
// Content goes in as size and hash; the time of change counts too, so equal bytes with different
// times remain two states.
std::string DiskState::Key() const {
  std::string key;
  for (const auto& [path, entry] : entries) {
    key += path.generic_string();
    key += entry.folder ? "/"
                        : ":" + std::to_string(entry.bytes.size()) + ":" +
                              std::to_string(std::hash<std::string>{}(entry.bytes)) + ":" +
                              std::to_string(entry.changedAt.time_since_epoch().count());
    key += '\n';
  }
  return key;
}

// Not every subset of the pending changes is tried, as their number doubles with each change: the
// set is the extremes, single changes, torn writes, whole nodes and a number of random mixes. The
// model must have a root node and `blockSize` must not be 0. The same generator state gives the
// same mixes.
std::vector<DiskState> PowerCutStates(const CutPoint& cut, std::mt19937& random,
                                      int randomCombinations, std::size_t blockSize) {
  const DiskModel& disk = cut.disk;
  std::vector<Unit> units;
  std::map<int, std::vector<std::size_t>> byNode;
  for (std::size_t id = 0; id < disk.nodes.size(); ++id) {
    const DiskModel::Node& node = disk.nodes[id];
    const std::size_t count = node.folder ? node.pendingEntries.size() : node.pending.size();
    for (std::size_t i = 0; i < count; ++i) {
      byNode[static_cast<int>(id)].push_back(units.size());
      units.push_back({static_cast<int>(id), i});
    }
  }
  std::vector<Variant> variants;
  const auto all = [&](bool keep, std::string description) {
    Variant v{std::vector<bool>(units.size(), keep), -1, 0, std::move(description)};
    return v;
  };
  // The two extremes: the flushed state alone, and the live state as if all had been flushed. With
  // nothing pending they are equal, and one is dropped at the end.
  variants.push_back(all(false, "vse neshranjeno izgubljeno"));
  variants.push_back(all(true, "vse ohranjeno"));
  for (std::size_t u = 0; u < units.size(); ++u) {
    // Each change lost alone and kept alone shows whether the code relies on an order between
    // changes that no flush has enforced.
    Variant without = all(true, "izgubljena sprememba " + std::to_string(u));
    without.keep[u] = false;
    variants.push_back(std::move(without));
    Variant only = all(false, "ohranjena le sprememba " + std::to_string(u));
    only.keep[u] = true;
    variants.push_back(std::move(only));
    const DiskModel::Node& node = disk.nodes[static_cast<std::size_t>(units[u].node)];
    // Truncations and folder changes are taken as indivisible; a write may reach the disk in part.
    if (!node.folder && !node.pending[units[u].index].truncate) {
      const DiskModel::FileChange& write = node.pending[units[u].index];
      const std::size_t size = write.bytes.size();
      const std::size_t offset = static_cast<std::size_t>(write.offset);
      std::set<std::size_t> cuts;
      // Bytes up to the first block boundary after the offset. With blocks of 4096, a write of
      // 10000 bytes at 1000 is torn after 3096 bytes here, and after 7192 below, at the last
      // boundary (8192) before its end.
      const std::size_t first = blockSize - offset % blockSize;
      if (first < size) {
        cuts.insert(first);
      }
      const std::size_t last = (offset + size) / blockSize * blockSize;
      // Fails for a write within one block, which is not torn, and for one that ends on a
      // boundary, where the cut would keep it whole. If both cuts fall on the same boundary, the
      // set holds it once.
      if (last > offset && last - offset < size) {
        cuts.insert(last - offset);
      }
      for (const std::size_t keep : cuts) {
        Variant torn = all(true, "sprememba " + std::to_string(u) + " pretrgana pri " +
                                     std::to_string(keep) + " B");
        torn.torn = static_cast<int>(u);
        torn.tornKeep = keep;
        variants.push_back(std::move(torn));
        Variant tornAlone = all(false, "ohranjena le sprememba " + std::to_string(u) +
                                           ", pretrgana pri " + std::to_string(keep) + " B");
        tornAlone.keep[u] = true;
        tornAlone.torn = static_cast<int>(u);
        tornAlone.tornKeep = keep;
        variants.push_back(std::move(tornAlone));
      }
    }
  }
  // Files reach the disk independently, so each node's changes are also lost or kept as a group.
  // With a single node these would repeat the two extremes.
  if (byNode.size() > 1) {
    for (const auto& [node, list] : byNode) {
      Variant without = all(true, "izgubljene spremembe vozlišča " + std::to_string(node));
      Variant only = all(false, "ohranjene le spremembe vozlišča " + std::to_string(node));
      for (const std::size_t u : list) {
        without.keep[u] = false;
        only.keep[u] = true;
      }
      variants.push_back(std::move(without));
      variants.push_back(std::move(only));
    }
  }
  // With one or two changes the variants above already cover each combination of whole changes;
  // mixes add something from three on.
  if (units.size() > 2) {
    std::bernoulli_distribution coin(0.5);
    for (int i = 0; i < randomCombinations; ++i) {
      Variant mixed = all(false, "naključna mešanica " + std::to_string(i));
      for (std::size_t u = 0; u < units.size(); ++u) {
        mixed.keep[u] = coin(random);
      }
      variants.push_back(std::move(mixed));
    }
  }
  std::vector<DiskState> states;
  std::set<std::string> seen;
  for (const Variant& variant : variants) {
    DiskState state = Build(disk, units, variant);
    // Of equal states the first is kept, with the description of the variant that produced it.
    if (seen.insert(state.Key()).second) {
      states.push_back(std::move(state));
    }
  }
  return states;
}

// Empties `root`, which must exist, and fills it with the state; whatever was there is deleted. A
// folder has to come before its contents in the entries, because neither create_directory nor
// ofstream makes missing parents.
void Materialise(const DiskState& state, const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    std::filesystem::remove_all(entry.path());
  }
  for (const auto& [path, entry] : state.entries) {
    const std::filesystem::path real = root / path;
    if (entry.folder) {
      std::filesystem::create_directory(real);
      continue;
    }
    {
      std::ofstream out(real, std::ios::binary | std::ios::trunc);
      out.write(entry.bytes.data(), static_cast<std::streamsize>(entry.bytes.size()));
    }
    // Set after the inner scope has closed the stream, since writing the content would change the
    // time again.
    if (entry.changedAt != std::filesystem::file_time_type{}) {
      std::filesystem::last_write_time(real, entry.changedAt);
    }
  }
}

// ---- FaultFileSystem ----

class FaultFileSystem::Patch final : public PatchFile {
 public:
  // A `node` of -1 stands for a file outside the modelled folder: its operations still count as
  // steps and can crash, but leave no trace in the model. The owner must outlive the handle.
  Patch(FaultFileSystem& owner, std::unique_ptr<PatchFile> inner, int node,
        std::filesystem::path path)
      : owner_(owner), inner_(std::move(inner)), node_(node), path_(std::move(path)) {}
  // Reads are not steps, so they do not shift the numbering, but after the crash they throw like
  // the rest.
  std::uint64_t Size() override {
    std::lock_guard hold(owner_.mutex_);
    owner_.Alive();
    return inner_->Size();
  }
  std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
    std::lock_guard hold(owner_.mutex_);
    owner_.Alive();
    return inner_->ReadAt(offset, data, size);
  }
  // Writes as much as the limit allows, then crashes if that was not all. With limit 10 and 7
  // steps taken, a write of 5 bytes puts 3 in the file and in the model and throws. A write that
  // just reaches the limit succeeds, and the next step crashes.
  void WriteAt(std::uint64_t offset, std::string_view bytes) override {
    std::lock_guard hold(owner_.mutex_);
    const std::uint64_t room = owner_.Room(bytes.size(), "pisanje", path_);
    const std::string_view part = bytes.substr(0, static_cast<std::size_t>(room));
    inner_->WriteAt(offset, part);
    if (node_ >= 0) {
      owner_.ModelWrite(node_, offset, part, path_);
    }
    if (part.size() < bytes.size()) {
      owner_.Die();
    }
  }
  // A single step, taken before the file is touched: a crash here leaves the old size.
  void Truncate(std::uint64_t size) override {
    std::lock_guard hold(owner_.mutex_);
    owner_.Step("krajšanje", path_);
    inner_->Truncate(size);
    if (node_ >= 0) {
      owner_.ModelTruncate(node_, size, path_);
    }
  }
  void Sync() override {
    std::lock_guard hold(owner_.mutex_);
    owner_.Step("flush", path_);
    inner_->Sync();
    if (node_ >= 0) {
      owner_.ModelSync(node_, path_);
    }
  }

 private:
  FaultFileSystem& owner_;
  std::unique_ptr<PatchFile> inner_;
  int node_;
  std::filesystem::path path_;
};

// Like Patch, but for a file that grows at its end; appended bytes count one step each and may be
// cut short in the same way.
class FaultFileSystem::Writable final : public WritableFile {
 public:
  Writable(FaultFileSystem& owner, std::unique_ptr<WritableFile> inner, int node,
           std::filesystem::path path)
      : owner_(owner), inner_(std::move(inner)), node_(node), path_(std::move(path)) {}
  void Append(std::string_view bytes) override {
    std::lock_guard hold(owner_.mutex_);
    // Taken before the append, while the size is still the offset at which the model must place
    // the new bytes.
    const std::uint64_t offset = inner_->Size();
    const std::uint64_t room = owner_.Room(bytes.size(), "dodajanje", path_);
    const std::string_view part = bytes.substr(0, static_cast<std::size_t>(room));
    inner_->Append(part);
    if (node_ >= 0) {
      owner_.ModelWrite(node_, offset, part, path_);
    }
    if (part.size() < bytes.size()) {
      owner_.Die();
    }
  }
  void Sync() override {
    std::lock_guard hold(owner_.mutex_);
    owner_.Step("flush", path_);
    inner_->Sync();
    if (node_ >= 0) {
      owner_.ModelSync(node_, path_);
    }
  }
  // Closing is no flush: changes not yet synced stay pending in the model and can still be lost in
  // a power cut.
  void Close() override {
    std::lock_guard hold(owner_.mutex_);
    owner_.Alive();
    inner_->Close();
  }
  std::uint64_t Size() const override { return inner_->Size(); }

 private:
  FaultFileSystem& owner_;
  std::unique_ptr<WritableFile> inner_;
  int node_;
  std::filesystem::path path_;
};

// Without a root there is no model: steps and crashes work, but no file is tracked. The root is
// made absolute and normal because Inside brings paths to the same form before comparing.
FaultFileSystem::FaultFileSystem(std::filesystem::path root) : native_(MakeNativeFileSystem()) {
  if (!root.empty()) {
    root_ = std::filesystem::absolute(root).lexically_normal();
    Load(root_);
  }
}

FaultFileSystem::~FaultFileSystem() = default;

// Reads a file or a whole folder tree into new nodes and returns the index of the top one. That
// index is taken before the children are loaded, which is why the root becomes node 0.
int FaultFileSystem::Load(const std::filesystem::path& real) {
  const int id = static_cast<int>(disk_.nodes.size());
  disk_.nodes.emplace_back();
  if (std::filesystem::is_directory(real)) {
    disk_.nodes[static_cast<std::size_t>(id)].folder = true;
    std::vector<std::filesystem::path> children;
    for (const auto& entry : std::filesystem::directory_iterator(real)) {
      children.push_back(entry.path());
    }
    for (const auto& child : children) {
      const int childId = Load(child);
      // Looked up after the recursion, which adds nodes: an index stays good then, a reference
      // need not.
      DiskModel::Node& node = disk_.nodes[static_cast<std::size_t>(id)];
      node.entries[child.filename().string()] = childId;
      // What is already on the disk counts as flushed, so no power-cut state can lose it through a
      // change made before loading.
      node.flushedEntries[child.filename().string()] = childId;
    }
  } else {
    std::ifstream in(real, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DiskModel::Node& node = disk_.nodes[static_cast<std::size_t>(id)];
    node.current = bytes;
    node.flushed = std::move(bytes);
    node.flushedAt = ChangedAt(real);
  }
  return id;
}

// The limit counts from the layer's construction, not from this call, and must not be below the
// steps already taken, because Room subtracts them from it. A limit of 0 crashes at the first
// step.
void FaultFileSystem::SetStepLimit(std::uint64_t limit) {
  std::lock_guard hold(mutex_);
  limit_ = limit;
}

std::uint64_t FaultFileSystem::Steps() const {
  std::lock_guard hold(mutex_);
  return steps_;
}

// The step count at which each operation began. Used as a limit, a start stops the operation
// before it does anything; start + 1 lets one byte of a longer write through, or the whole of a
// one-step operation.
std::vector<std::uint64_t> FaultFileSystem::Starts() const {
  std::lock_guard hold(mutex_);
  return starts_;
}

std::uint64_t FaultFileSystem::Replaces() const {
  std::lock_guard hold(mutex_);
  return replaces_;
}

bool FaultFileSystem::Crashed() const {
  std::lock_guard hold(mutex_);
  return crashed_;
}

// `tag` is called at each cut point with the layer's lock held, so it must not wait for a thread
// that needs the layer.
void FaultFileSystem::Record(std::function<std::int64_t()> tag) {
  std::lock_guard hold(mutex_);
  recording_ = true;
  tag_ = std::move(tag);
}

// Recording goes on afterwards, and the numbering of changes continues.
std::vector<CutPoint> FaultFileSystem::TakeCutPoints() {
  std::lock_guard hold(mutex_);
  return std::move(cuts_);
}

// Works without recording too, but the change number advances only while recording. The copy
// includes what is still pending.
CutPoint FaultFileSystem::Now(std::int64_t tag) const {
  std::lock_guard hold(mutex_);
  return CutPoint{changes_, "zdaj", tag, disk_};
}

// What is sure to survive a power cut now. No value means outside the root, or a name not yet
// flushed in its folder; a folder gives an empty string. After a rename without a folder flush,
// the file is still found under its old name. It works after a crash as well.
std::optional<std::string> FaultFileSystem::FlushedContent(
    const std::filesystem::path& file) const {
  std::lock_guard hold(mutex_);
  const auto relative = Inside(file);
  if (!relative) {
    return std::nullopt;
  }
  // Reached through flushed entries only.
  int id = 0;
  for (const auto& part : *relative) {
    const DiskModel::Node& node = disk_.nodes[static_cast<std::size_t>(id)];
    const auto found = node.flushedEntries.find(part.string());
    if (!node.folder || found == node.flushedEntries.end()) {
      return std::nullopt;
    }
    id = found->second;
  }
  const DiskModel::Node& node = disk_.nodes[static_cast<std::size_t>(id)];
  return node.folder ? std::string() : node.flushed;
}

// Called with the lock held. Once crashed, the layer refuses further work, so code that unwinds
// from the crash cannot tidy up through it, just as a killed process could not.
void FaultFileSystem::Alive() const {
  if (crashed_) {
    throw SimulatedCrash();
  }
}

// Counts an operation that happens whole or not at all. The start is noted before the limit is
// checked, so the operation that crashes is listed too. With limit 3, three steps pass and the
// fourth throws.
void FaultFileSystem::Step(const char*, const std::filesystem::path&) {
  Alive();
  starts_.push_back(steps_);
  if (steps_ >= limit_) {
    Die();
  }
  ++steps_;
}

// Returns how many of `size` bytes may still be written, one step per byte. It does not crash when
// they do not all fit: the caller must first write the part that does and then call Die.
std::uint64_t FaultFileSystem::Room(std::uint64_t size, const char*, const std::filesystem::path&) {
  Alive();
  starts_.push_back(steps_);
  const std::uint64_t room = limit_ - steps_;
  if (size > room) {
    steps_ = limit_;
    return room;
  }
  steps_ += size;
  return size;
}

void FaultFileSystem::Die() {
  crashed_ = true;
  throw SimulatedCrash();
}

// The path below the root, or no value when it lies outside or there is no model; the root itself
// gives an empty path. The comparison is by text alone, so links are not followed.
std::optional<std::filesystem::path> FaultFileSystem::Inside(
    const std::filesystem::path& path) const {
  if (root_.empty()) {
    return std::nullopt;
  }
  const std::filesystem::path full = std::filesystem::absolute(path).lexically_normal();
  if (full == root_) {
    return std::filesystem::path();
  }
  const std::filesystem::path relative = full.lexically_relative(root_);
  // With root /a/b, the file /a/c comes out as ../c, which lies outside.
  if (relative.empty() || *relative.begin() == "..") {
    return std::nullopt;
  }
  return relative;
}

// Follows the live names, flushed or not, unlike FlushedContent. An empty path gives the root; -1
// means the model does not know the path.
int FaultFileSystem::Find(const std::filesystem::path& relative) const {
  int id = 0;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") {
      continue;
    }
    const DiskModel::Node& node = disk_.nodes[static_cast<std::size_t>(id)];
    if (!node.folder) {
      return -1;
    }
    const auto found = node.entries.find(part.string());
    if (found == node.entries.end()) {
      return -1;
    }
    id = found->second;
  }
  return id;
}

int FaultFileSystem::FolderNode(const std::filesystem::path& relative) const {
  const int id = Find(relative);
  return id >= 0 && disk_.nodes[static_cast<std::size_t>(id)].folder ? id : -1;
}

// Must run after the real write, as it reads the file's new time for this change. The live content
// changes at once, while the change itself waits in `pending` until a sync.
void FaultFileSystem::ModelWrite(int node, std::uint64_t offset, std::string_view bytes,
                                 const std::filesystem::path& real) {
  DiskModel::Node& n = disk_.nodes[static_cast<std::size_t>(node)];
  DiskModel::FileChange change{false, offset, std::string(bytes), ChangedAt(real)};
  Apply(n.current, change, bytes.size());
  n.pending.push_back(std::move(change));
  // Taken last, so that the copy of the model already holds this change.
  Cut("pisanje " + PathText(real) + " @" + std::to_string(offset) + " +" +
      std::to_string(bytes.size()));
}

void FaultFileSystem::ModelTruncate(int node, std::uint64_t size,
                                    const std::filesystem::path& real) {
  DiskModel::Node& n = disk_.nodes[static_cast<std::size_t>(node)];
  DiskModel::FileChange change{true, size, {}, ChangedAt(real)};
  Apply(n.current, change, 0);
  n.pending.push_back(std::move(change));
  Cut("krajšanje " + PathText(real) + " na " + std::to_string(size));
}

// Flushes a file's content and time, not its name: a new file that was synced can still vanish in
// a power cut until its folder is flushed.
void FaultFileSystem::ModelSync(int node, const std::filesystem::path& real) {
  DiskModel::Node& n = disk_.nodes[static_cast<std::size_t>(node)];
  if (!n.pending.empty()) {
    n.flushedAt = n.pending.back().changedAt;
  }
  n.flushed = n.current;
  n.pending.clear();
  Cut("flush " + PathText(real));
}

// Finds the file's node or makes one, and returns -1 when the file or its folder is outside the
// model. With `empty`, content the model knows is dropped as a pending truncation, so a power cut
// can bring the old content back.
int FaultFileSystem::ModelOpen(const std::filesystem::path& path, bool empty) {
  const auto relative = Inside(path);
  if (!relative) {
    return -1;
  }
  const int found = Find(*relative);
  if (found >= 0) {
    if (empty && !disk_.nodes[static_cast<std::size_t>(found)].current.empty()) {
      ModelTruncate(found, 0, path);
    }
    return found;
  }
  const int folder = FolderNode(relative->parent_path());
  if (folder < 0) {
    return -1;
  }
  const std::string name = relative->filename().string();
  std::error_code ec;
  // An emptied file skips this and gets a new node, because its name and content are then changes
  // of this layer.
  if (!empty && std::filesystem::is_regular_file(path, ec)) {
    // Made outside the layer (a library wrote it): taken as it lies.
    const int loaded = Load(path);
    DiskModel::Node& parent = disk_.nodes[static_cast<std::size_t>(folder)];
    parent.entries[name] = loaded;
    parent.flushedEntries[name] = loaded;
    return loaded;
  }
  const int id = static_cast<int>(disk_.nodes.size());
  disk_.nodes.emplace_back();
  disk_.nodes.back().flushedAt = ChangedAt(path);
  DiskModel::Node& parent = disk_.nodes[static_cast<std::size_t>(folder)];
  parent.entries[name] = id;
  // The name waits for a flush of the folder; a power cut before that can lose the file.
  parent.pendingEntries.push_back({{{name, id}}});
  Cut("nova datoteka " + PathText(path));
  return id;
}

// Copies the whole model, so that later changes do not alter the cut point; the cost grows with
// the content held. Without a tag function the tag is 0.
void FaultFileSystem::Cut(std::string what) {
  if (!recording_) {
    return;
  }
  ++changes_;
  cuts_.push_back(CutPoint{changes_, std::move(what), tag_ ? tag_() : 0, disk_});
}

std::unique_ptr<ReadableFile> FaultFileSystem::OpenForReading(const std::filesystem::path& file) {
  std::lock_guard hold(mutex_);
  Alive();
  return native_->OpenForReading(file);
}

bool FaultFileSystem::Exists(const std::filesystem::path& file) {
  std::lock_guard hold(mutex_);
  Alive();
  return native_->Exists(file);
}

bool FaultFileSystem::MayWrite(const std::filesystem::path& file) {
  std::lock_guard hold(mutex_);
  Alive();
  return native_->MayWrite(file);
}

// Not a step, as opening alone changes nothing; the writes through the handle are counted. If the
// native open throws, the model stays as it was.
std::unique_ptr<PatchFile> FaultFileSystem::OpenExisting(const std::filesystem::path& file) {
  std::lock_guard hold(mutex_);
  Alive();
  auto inner = native_->OpenExisting(file);
  return std::make_unique<Patch>(*this, std::move(inner), ModelOpen(file, false), file);
}

std::unique_ptr<PatchFile> FaultFileSystem::Create(const std::filesystem::path& file) {
  std::lock_guard hold(mutex_);
  Step("ustvarjanje", file);
  auto inner = native_->Create(file);
  return std::make_unique<Patch>(*this, std::move(inner), ModelOpen(file, true), file);
}

// Opening is a step in both modes, but the model empties the content only for Truncate.
std::unique_ptr<WritableFile> FaultFileSystem::OpenWritable(const std::filesystem::path& file,
                                                            WriteMode mode) {
  std::lock_guard hold(mutex_);
  Step("odpiranje za pisanje", file);
  auto inner = native_->OpenWritable(file, mode);
  return std::make_unique<Writable>(*this, std::move(inner),
                                    ModelOpen(file, mode == WriteMode::Truncate), file);
}

void FaultFileSystem::Remove(const std::filesystem::path& file) {
  std::lock_guard hold(mutex_);
  Step("brisanje", file);
  native_->Remove(file);
  const auto relative = Inside(file);
  if (!relative) {
    return;
  }
  const int folder = FolderNode(relative->parent_path());
  const std::string name = relative->filename().string();
  if (folder < 0) {
    return;
  }
  DiskModel::Node& parent = disk_.nodes[static_cast<std::size_t>(folder)];
  // Only the name goes; the node and its content stay in the model. Until the folder is flushed, a
  // power cut can bring the file back under its flushed name.
  if (parent.entries.erase(name) > 0) {
    parent.pendingEntries.push_back({{{name, -1}}});
    Cut("brisanje " + PathText(file));
  }
}

// A single step, so the step limit cannot stop between its parts; the cut points recorded below
// cover the moments between them. If the two files are in different folders, the removal of the
// old name stays pending, because only the destination's folder is flushed.
void FaultFileSystem::Replace(const std::filesystem::path& replacement,
                              const std::filesystem::path& destination) {
  std::lock_guard hold(mutex_);
  Step("zamenjava", destination);
  native_->Replace(replacement, destination);
  ++replaces_;
  // The replacement is flushed first, then renamed, then its folder flushed.
  if (const auto from = Inside(replacement)) {
    if (const int flushed = Find(*from); flushed >= 0) {
      ModelSync(flushed, replacement);
    }
  }
  ModelMove(replacement, destination);
  const auto to = Inside(destination);
  const int target = to ? FolderNode(to->parent_path()) : -1;
  if (target < 0) {
    return;
  }
  // The replace flushes the destination's folder before it returns.
  DiskModel::Node& folder = disk_.nodes[static_cast<std::size_t>(target)];
  folder.flushedEntries = folder.entries;
  folder.pendingEntries.clear();
  Cut("flush mape " + PathText(destination.parent_path()));
}

// Must run after the real move, since a file the model does not know is read from its new place.
// Nothing is flushed here: the names stay pending in their folders.
void FaultFileSystem::ModelMove(const std::filesystem::path& from_,
                                const std::filesystem::path& to_) {
  const auto from = Inside(from_);
  const auto to = Inside(to_);
  if (!from || !to) {
    return;
  }
  int node = Find(*from);
  const int source = FolderNode(from->parent_path());
  const int target = FolderNode(to->parent_path());
  if (source < 0 || target < 0) {
    return;
  }
  // A file a library wrote on its own is taken from the disk as it now
  // lies under the new name.
  if (node < 0) {
    node = Load(to_);
    disk_.nodes[static_cast<std::size_t>(source)].entries[from->filename().string()] = node;
  }
  const std::string fromName = from->filename().string();
  const std::string toName = to->filename().string();
  if (source == target) {
    DiskModel::Node& folder = disk_.nodes[static_cast<std::size_t>(target)];
    folder.entries.erase(fromName);
    folder.entries[toName] = node;
    // Both names go into one change, so after a power cut the file has either its old name or its
    // new one.
    folder.pendingEntries.push_back({{{toName, node}, {fromName, -1}}});
  } else {
    // Two folders mean two independent changes. If a power cut keeps the first alone, the file is
    // under neither name; if the second alone, under both.
    DiskModel::Node& out = disk_.nodes[static_cast<std::size_t>(source)];
    out.entries.erase(fromName);
    out.pendingEntries.push_back({{{fromName, -1}}});
    DiskModel::Node& in = disk_.nodes[static_cast<std::size_t>(target)];
    in.entries[toName] = node;
    in.pendingEntries.push_back({{{toName, node}}});
  }
  Cut("preimenovanje " + PathText(from_) + " -> " + PathText(to_));
}

// Unlike Replace, it flushes neither the content nor the folder, so until SyncFolder a power cut
// can undo the move.
void FaultFileSystem::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::lock_guard hold(mutex_);
  Step("preimenovanje", to);
  native_->Rename(from, to);
  ModelMove(from, to);
}

// One step for the whole path, however many folders are missing. For a/b/c with only a present,
// the model adds b and c in turn, each with a cut point before and after the flush of its parent.
void FaultFileSystem::CreateFolder(const std::filesystem::path& folder) {
  std::lock_guard hold(mutex_);
  Step("nova mapa", folder);
  native_->CreateFolder(folder);
  const auto relative = Inside(folder);
  if (!relative) {
    return;
  }
  int at = 0;
  std::filesystem::path walked;
  for (const auto& part : *relative) {
    walked /= part;
    const int found = Find(walked);
    if (found >= 0) {
      at = found;
      continue;
    }
    const int id = static_cast<int>(disk_.nodes.size());
    disk_.nodes.emplace_back();
    disk_.nodes.back().folder = true;
    DiskModel::Node& parent = disk_.nodes[static_cast<std::size_t>(at)];
    parent.entries[part.string()] = id;
    parent.pendingEntries.push_back({{{part.string(), id}}});
    Cut("nova mapa " + PathText(walked));
    // The layer flushes each new folder's parent before it returns.
    DiskModel::Node& flushed = disk_.nodes[static_cast<std::size_t>(at)];
    // This flushes all the names waiting in the parent, not just the new folder's.
    flushed.flushedEntries = flushed.entries;
    flushed.pendingEntries.clear();
    Cut("flush mape nad " + PathText(walked));
    at = id;
  }
}

// Flushes the folder's names, not the content of its files: a new file whose name is flushed but
// whose writes are not can come back empty or in part.
void FaultFileSystem::SyncFolder(const std::filesystem::path& folder) {
  std::lock_guard hold(mutex_);
  Step("flush mape", folder);
  native_->SyncFolder(folder);
  const auto relative = Inside(folder);
  if (!relative) {
    return;
  }
  const int id = FolderNode(*relative);
  if (id < 0) {
    return;
  }
  DiskModel::Node& node = disk_.nodes[static_cast<std::size_t>(id)];
  node.flushedEntries = node.entries;
  node.pendingEntries.clear();
  Cut("flush mape " + PathText(folder));
}

// Taking a lock is not a step. The crash is checked again after the wait, as another thread may
// have reached the limit in the meantime.
std::unique_ptr<HeldLock> FaultFileSystem::Lock(const std::filesystem::path& lockFile,
                                                std::chrono::milliseconds timeout,
                                                const std::filesystem::path& like) {
  {
    std::lock_guard hold(mutex_);
    Alive();
  }
  // Waits outside the layer's lock: the holder may need the layer to finish.
  auto lock = native_->Lock(lockFile, timeout, like);
  std::lock_guard hold(mutex_);
  Alive();
  // Brings the lock file into the model, so that the power-cut states contain it as well.
  ModelOpen(lockFile, false);
  return lock;
}

}  // namespace quorin::test
