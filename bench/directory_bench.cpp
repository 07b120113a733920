// Cost of turning directory values into records: crammed service-binding
// texts into instances, and an installation listing sorted and printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/installation.h"
#include "directory/installation_info.h"
#include "directory/instance.h"

namespace {

// One crammed binding text shared by both benchmarks; it repeats SiteName and Subnet and escapes a
// colon with a backslash inside BindingInfo.
const std::string kBinding =
    "InstanceName:collector1,InstanceGuid:5b0c8f2e-7a41-4c6d-9e13-2f4a6b8c0d1e,BindingInfo:collector1.corp.example\\:"
    "5100,BindingType:1,SiteName:HQ,SiteName:Branch,Subnet:10.1.0.0/16,Subnet:192.168.0.0/24,TrustedAgents:"
    "00010203-0405-0607-0809-0a0b0c0d0e0f@corp.example,AgentSiteAffinity:True,SystemTypeAffinity:linux";

void CreateInstancesFromBindings(benchmark::State& state) {
  // range(0) identical copies, 1 or 100, so the cost per text can be compared between a single
  // value and a batch.
  std::vector<std::string> values(static_cast<size_t>(state.range(0)), kBinding);
  for (auto _ : state) {
    // A fresh list each iteration, so instances from earlier iterations never pile up in it.
    zendral::InstanceList list;
    zendral::CreateInstances(values, list);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(CreateInstancesFromBindings)->Arg(1)->Arg(100);

void SortAndPrintListing(benchmark::State& state) {
  zendral::InstallationList list;
  for (int i = 0; i < state.range(0); ++i) {
    // Ids repeat every 7 entries and names every 50, so with 1000 entries many records share both
    // values.
    auto info = std::make_shared<zendral::InstallationInfo>(zendral::InstallationInfo::ByName{}, "x");
    info->fill("cn=i" + std::to_string(i) + ",dc=corp,dc=example",
               {"Version:Quorvane.Zendral.Installation.1", "InstallationId:id-" + std::to_string(i % 7),
                "InstallationName:Installation " + std::to_string(i % 50)},
               {kBinding});
    list.push_back(info);
  }
  // Output goes to /dev/null so the figures hold the formatting, not terminal or disk writes; the
  // list itself is built once, before timing.
  FILE* sink = fopen("/dev/null", "we");
  for (auto _ : state) vx::cli::printInstallations(list, sink);
  fclose(sink);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SortAndPrintListing)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
