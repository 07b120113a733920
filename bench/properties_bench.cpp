// Property-file throughput: parse a 10,000-line file and look up every key,
// reported as lines per second.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/cproperties.h"
#include "config/properties2.h"
#include "testing/temp_dir.h"

#ifdef VX_HAVE_INIH
#include <ini.h>
#endif

namespace {

constexpr int kLines = 10000;

class BenchFile {
 public:
  BenchFile() {
    path_ = dir_.file("bench.conf");
    std::ofstream out(path_);
    // A mix of the forms a real file holds: comments, quoting, escapes,
    // references, lists and continuation lines.
    for (int i = 0; i < kLines; ++i) {
      std::string key = "section" + std::to_string(i % 50) + ".key" + std::to_string(i);
      keys_.push_back(key);
      switch (i % 8) {
        case 0:
          out << "# comment line " << i << "\n" << key << " = plain value " << i << "\n";
          ++i;
          break;
        case 1: out << key << "=\"quoted   value\" " << i << "\n"; break;
        case 2: out << key << ": a, b, c, d\n"; break;
        case 3: out << key << " = $HOME/sub/" << i << "\n"; break;
        case 4: out << key << " = escaped\\tvalue\\x41 " << i << "\n"; break;
        case 5:
          out << key << " = first part \\\n    second part " << i << "\n";
          ++i;
          break;
        case 6: out << key << " = 'single $quoted' " << i << "\n"; break;
        default: out << key << " value " << i << "\n"; break;
      }
    }
    cpropertiesSetKsetPrefix(dir_.file("kset.").c_str());
  }
  ~BenchFile() { cpropertiesSetKsetPrefix(nullptr); }
  const std::string& path() const { return path_; }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  vx::testing::TempDir dir_{"vxbench"};
  std::string path_;
  std::vector<std::string> keys_;
};

BenchFile& benchFile() {
  static BenchFile file;
  return file;
}

// The class layer: load (parse, mirror into maps, reconfigure loggers) and look up every key.
void BM_LoadAndLookUpEveryKey(benchmark::State& state) {
  BenchFile& file = benchFile();
  for (auto _ : state) {
    CProperties2 props;
    props.load(file.path());
    size_t found = 0;
    for (const std::string& key : file.keys()) found += !props.getString(key, "").empty();
    if (found != file.keys().size()) state.SkipWithError("a key was not found");
    benchmark::DoNotOptimize(found);
  }
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadAndLookUpEveryKey)->Unit(benchmark::kMillisecond);

// The C-level parser alone: load the file and take the full property list.
void BM_ParserLoad(benchmark::State& state) {
  BenchFile& file = benchFile();
  for (auto _ : state) {
    Props* p = nullptr;
    if (newPropsFromFile(&p, file.path().c_str(), 1, 0) != PROPS_OK) state.SkipWithError("load failed");
    int st = 0;
    ValueList* list = p->getPropertyList(p, nullptr, &st);
    if (!list || static_cast<size_t>(list->count(list)) != file.keys().size()) state.SkipWithError("keys missing");
    deleteProps(p);
  }
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParserLoad)->Unit(benchmark::kMillisecond);

// A file both parsers read alike: "key = value" lines and '#' comments.
class PlainFile {
 public:
  explicit PlainFile(int lines) : path_(dir_.file("plain.conf")) {
    std::ofstream out(path_);
    for (int i = 0; i < lines; ++i) {
      if (i % 10 == 0)
        out << "# comment line " << i << "\n";
      else
        out << "section" << i % 50 << ".key" << i << " = plain value " << i << "\n", ++keys_;
    }
  }
  const std::string& path() const { return path_; }
  int keys() const { return keys_; }

 private:
  vx::testing::TempDir dir_{"vxbench"};
  std::string path_;
  int keys_ = 0;
};

// The tool's parser: load the file and take every key.
void BM_PlainFileOwnParser(benchmark::State& state) {
  PlainFile file(static_cast<int>(state.range(0)));
  cpropertiesSetKsetPrefix("/nonexistent/kset.");
  for (auto _ : state) {
    Props* p = nullptr;
    if (newPropsFromFile(&p, file.path().c_str(), 1, 0) != PROPS_OK) state.SkipWithError("load failed");
    int st = 0;
    ValueList* list = p->getPropertyList(p, nullptr, &st);
    if (!list || list->count(list) != file.keys()) state.SkipWithError("keys missing");
    deleteProps(p);
  }
  cpropertiesSetKsetPrefix(nullptr);
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainFileOwnParser)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

#ifdef VX_HAVE_INIH
// The INI library on the same file, keeping every key and value in a map as the tool's store does.
void BM_PlainFileIniLibrary(benchmark::State& state) {
  PlainFile file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> store;
    auto keep = [](void* user, const char*, const char* name, const char* value) -> int {
      static_cast<std::unordered_map<std::string, std::string>*>(user)->emplace(name, value);
      return 1;
    };
    if (ini_parse(file.path().c_str(), keep, &store) != 0) state.SkipWithError("parse failed");
    if (static_cast<int>(store.size()) != file.keys()) state.SkipWithError("keys missing");
  }
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainFileIniLibrary)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
