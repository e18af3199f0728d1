#include "audio_toolkit/dictation_format/spelling.h"

#include <hunspell.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/log.h"
#include "util/process.h"
#include "util/unicode.h"

namespace corvale::audio_toolkit::dictation_format {
namespace {

namespace fs = std::filesystem;

// The medical dictionary has no affix file of its own: it is written for the American one.
constexpr const char* kAmerican = "en_US";
constexpr const char* kBritish = "en_GB";
constexpr const char* kMedical = "en_med_glut.dic";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The program's own copy first; the system's hunspell folder where the program has none.
std::vector<fs::path> dictionary_folders() {
  std::vector<fs::path> folders;
  if (const auto exe = process::current_executable()) folders.push_back(exe->parent_path() / "resources" / "spelling");
  folders.emplace_back("/usr/share/hunspell");
  return folders;
}

std::optional<fs::path> find_file(const std::string& name) {
  for (const auto& folder : dictionary_folders()) {
    if (is_file(folder / name)) return folder / name;
  }
  return std::nullopt;
}

Hunhandle* open_dictionary(const std::string& name) {
  const auto aff = find_file(name + ".aff");
  if (!aff || !is_file(fs::path(*aff).replace_extension(".dic"))) return nullptr;
  const auto dic = fs::path(*aff).replace_extension(".dic");
  return Hunspell_create(aff->c_str(), dic.c_str());
}

// Never destroyed: a check may still run while the process exits.
struct Dictionaries {
  std::mutex mu;  // hunspell's handles keep state between calls
  Hunhandle* american = nullptr;
  Hunhandle* british = nullptr;
  std::size_t count = 0;
};

Dictionaries* load() {
  auto* d = new Dictionaries;
  // One after the other: hunspell fills a process-wide character table, unguarded, when the first
  // UTF-8 dictionary is read, so two read at once race on it.
  d->american = open_dictionary(kAmerican);
  bool medical = false;
  if (d->american) {
    if (const auto dic = find_file(kMedical)) medical = Hunspell_add_dic(d->american, dic->c_str()) == 0;
  }
  d->british = open_dictionary(kBritish);
  d->count = (d->american ? 1 : 0) + (d->british ? 1 : 0) + (medical ? 1 : 0);
  // Without them a correctly spelled word that the word lists lack may be corrected into a custom word.
  if (d->count < 3)
    log::get("corvale::audio_toolkit::dictation_format::spelling")
        ->error("Spelling dictionaries missing: {} of 3 read (en_US {}, en_GB {}, {} {})", d->count,
               d->american ? "read" : "missing", d->british ? "read" : "missing", kMedical, medical ? "read" : "missing");
  return d;
}

Dictionaries& dictionaries() {
  static Dictionaries* const d = load();
  return *d;
}

bool known_to(Hunhandle* h, const std::string& word) { return h && Hunspell_spell(h, word.c_str()) != 0; }

}  // namespace

bool is_correctly_spelled(std::string_view word) {
  if (word.empty() || word.find('\0') != std::string_view::npos) return false;
  auto& d = dictionaries();
  const std::string as_written(word);
  std::string capitalised = unicode::ascii_lowercase(word);
  if (capitalised[0] >= 'a' && capitalised[0] <= 'z') capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
  std::lock_guard lock(d.mu);
  for (auto* h : {d.american, d.british}) {
    if (known_to(h, as_written) || (capitalised != as_written && known_to(h, capitalised))) return true;
  }
  return false;
}

void prepare_spelling_dictionaries() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread([] { dictionaries(); }).detach(); });
}

std::size_t spelling_dictionary_count() { return dictionaries().count; }

}  // namespace corvale::audio_toolkit::dictation_format
