// The kept file's body: for each folder, a line "folder <identity and
// times>", then one line per entry, "<type> <w|-> <name>" (w: a wrapper).
#include "host/command_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "host/kept_file.h"
#include "qfw/dir_fd.h"
#include "qfw/io.h"

namespace vx::host {

namespace {

using Listing = std::vector<std::pair<std::string, unsigned char>>;  // sorted by name

constexpr std::string_view kKind = "vxcontrol command folders 1";
constexpr std::string_view kFolderPrefix = "folder ";

struct FolderState {
  std::string key;  // identity and times
  long long changed = 0;
};

bool folderState(int dir, FolderState& state) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return false;
  state.key = StateKey(st);
  state.changed = std::max(st.st_ctim.tv_sec, st.st_mtim.tv_sec);
  return true;
}

bool isListed(const Listing& listing, std::string_view name) {
  auto at =
      std::lower_bound(listing.begin(), listing.end(), name,
                       [](const Listing::value_type& entry, std::string_view wanted) { return entry.first < wanted; });
  return at != listing.end() && at->first == name;
}

bool keepable(const FolderEntries& entries) {
  return std::none_of(entries.begin(), entries.end(),
                      [](const FolderEntry& entry) { return entry.name.find('\n') != std::string::npos; });
}

std::string render(const std::map<std::string, FolderEntries>& folders) {
  std::string body;
  for (const auto& [key, entries] : folders) {
    body.append(kFolderPrefix).append(key).append("\n");
    for (const FolderEntry& entry : entries)
      body.append(std::to_string(entry.type)).append(entry.wrapper ? " w " : " - ").append(entry.name).append("\n");
  }
  return body;
}

// One entry line; nullopt when it does not parse.
std::optional<FolderEntry> parseEntry(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 3 || line.size() < space + 4 || line[space + 2] != ' ')
    return std::nullopt;
  unsigned type = 0;
  for (char digit : line.substr(0, space)) {
    if (digit < '0' || digit > '9') return std::nullopt;
    type = type * 10 + static_cast<unsigned>(digit - '0');
  }
  char wrapper = line[space + 1];
  if (type > 255 || (wrapper != 'w' && wrapper != '-')) return std::nullopt;
  return FolderEntry{std::string(line.substr(space + 3)), static_cast<unsigned char>(type), wrapper == 'w'};
}

// The folders of a body; empty when a line does not parse.
std::map<std::string, FolderEntries> parseFolders(std::string_view body) {
  std::map<std::string, FolderEntries> folders;
  FolderEntries* in = nullptr;
  for (std::string_view line : qfw::splitLines(body)) {
    if (line.starts_with(kFolderPrefix)) {
      in = &folders[std::string(line.substr(kFolderPrefix.size()))];
      continue;
    }
    std::optional<FolderEntry> entry = parseEntry(line);
    if (!in || !entry) return {};
    in->push_back(std::move(*entry));
  }
  return folders;
}

bool endsWith(std::string_view name, std::string_view ext) {
  return !ext.empty() && name.size() > ext.size() && name.ends_with(ext);
}

// The names whose moved-aside name is listed, sorted.
std::vector<std::string_view> namesWithAside(const Listing& listing, std::string_view ext) {
  std::vector<std::string_view> names;
  for (const auto& [name, type] : listing)
    if (endsWith(name, ext)) names.push_back(std::string_view(name).substr(0, name.size() - ext.size()));
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the scan looks at the entry `name` whatever it is; links are looked at apart.
bool looksAt(std::string_view name, const FolderNames& names, const std::vector<std::string_view>& withAside) {
  if (name == names.shellCopy || endsWith(name, names.extension) ||
      std::binary_search(withAside.begin(), withAside.end(), name))
    return true;
  return std::any_of(names.sideTags.begin(), names.sideTags.end(), [&](std::string_view tag) {
    size_t found = name.rfind(tag);
    return found != std::string_view::npos && found != 0;
  });
}

}  // namespace

const FolderEntry* FindEntry(const FolderEntries& entries, std::string_view name) {
  auto at = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const FolderEntry& entry, std::string_view wanted) { return entry.name < wanted; });
  return at != entries.end() && at->name == name ? &*at : nullptr;
}

CommandFolders::CommandFolders(KeptFiles kept, FolderNames names)
    : kept_(std::move(kept)),
      names_(std::move(names)),
      state_("ext " + names_.extension + " copy " + names_.shellCopy) {}

void CommandFolders::loadKept() {
  loaded_ = true;
  if (kept_.commandFolders.empty()) return;
  if (std::optional<std::string> body = ReadKeptFile(kept_.commandFolders, kKind, state_)) known_ = parseFolders(*body);
}

int CommandFolders::list(int dir, FolderEntries& entries) const {
  Listing listing;
  int err =
      qfw::forEachEntry(dir, [&](std::string_view name, unsigned char type) { listing.emplace_back(name, type); });
  std::sort(listing.begin(), listing.end());
  // A wrapper's text is the name of the shell copy beside it: in a folder
  // without one no link runs the wrapper, and the links there are not read.
  bool withShellCopy = isListed(listing, names_.shellCopy);
  std::vector<std::string_view> withAside = namesWithAside(listing, names_.extension);
  std::string text;
  for (const auto& [name, type] : listing) {
    bool maybeLink = type == DT_LNK || type == DT_UNKNOWN;
    bool want = looksAt(name, names_, withAside);
    if (!want && !(withShellCopy && maybeLink)) continue;
    bool link = maybeLink && qfw::readSymlinkAt(dir, name, text) == 0;
    bool wrapper = link && text == names_.shellCopy;
    if (want || wrapper) entries.push_back({name, link ? static_cast<unsigned char>(DT_LNK) : type, wrapper});
  }
  return err;
}

int CommandFolders::entriesOf(int dir, FolderEntries& entries) {
  if (!loaded_) loadKept();
  FolderState before, after;
  bool identified = folderState(dir, before);
  if (identified)
    if (auto known = known_.find(before.key); known != known_.end()) {
      entries = known->second;
      seen_[before.key] = known->second;
      return 0;
    }
  listedAfresh_ = true;
  if (int err = list(dir, entries); err != 0) return err;
  // Kept only when the folder did not change while, or just before, it was listed.
  if (identified && folderState(dir, after) && after.key == before.key && kept_.stillSince(before.changed) &&
      keepable(entries))
    seen_[before.key] = entries;
  return 0;
}

void CommandFolders::keep() {
  if (listedAfresh_ && seen_ != known_ && kept_.store && !kept_.commandFolders.empty())
    WriteKeptFile(kept_.commandFolders, kKind, state_, render(seen_));
}

}  // namespace vx::host
