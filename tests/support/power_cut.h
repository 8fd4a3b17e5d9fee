// The power-cut check: runs a scenario once on a FaultFileSystem that keeps a
// cut point at every change under `root`, then for every cut point and every
// disk a power cut there may leave (PowerCutStates) writes that disk under
// the root and hands it to `check`, which starts the program again on it
// and tells what is wrong (empty when all holds). The scenario's tag is the
// number of records it had answered by each cut point.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_file_system.h"

namespace quorin::test {

struct PowerCutFigures {
  std::uint64_t cutPoints = 0;
  std::uint64_t states = 0;
  std::uint64_t failures = 0;
  std::chrono::milliseconds took{0};
};

// `scenario` runs the program on the layer it is given and counts in
// `answered` each record the program has answered; `check` gets the cut
// point's tag (records answered by then) and the disk's description.
inline PowerCutFigures RunPowerCutCheck(
    const std::string& name, const std::filesystem::path& root,
    const std::function<void(FaultFileSystem& files, std::atomic<std::int64_t>& answered)>&
        scenario,
    const std::function<std::string(std::int64_t answered, const std::string& disk)>& check,
    std::uint64_t reportAtMost = 5) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<CutPoint> cuts;
  {
    FaultFileSystem files(root);
    std::atomic<std::int64_t> answered{0};
    cuts.push_back(files.Now(0));
    files.Record([&] { return answered.load(); });
    scenario(files, answered);
    auto recorded = files.TakeCutPoints();
    cuts.insert(cuts.end(), std::make_move_iterator(recorded.begin()),
                std::make_move_iterator(recorded.end()));
  }
  PowerCutFigures figures;
  figures.cutPoints = cuts.size();
  std::mt19937 random(20240305);
  for (const CutPoint& cut : cuts) {
    for (const DiskState& state : PowerCutStates(cut, random)) {
      ++figures.states;
      Materialise(state, root);
      const std::string wrong = check(cut.tag, state.description);
      if (!wrong.empty()) {
        ++figures.failures;
        if (figures.failures <= reportAtMost) {
          ADD_FAILURE() << name << ": izpad po spremembi " << cut.index << " (" << cut.what
                        << "), odgovorjenih " << cut.tag << ", disk: " << state.description << ": "
                        << wrong;
        }
      }
    }
  }
  figures.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::cout << "[ power cut ] " << name << ": " << figures.cutPoints << " cut points, "
            << figures.states << " crash states, " << figures.failures << " failing, "
            << figures.took.count() << " ms\n";
  return figures;
}

// Whether `stored` is 1, 2, ..., m with `answered` <= m <= `offered`: every
// answered record once and in order, nothing else but records offered
// after them. Empty when it is; the fault otherwise.
inline std::string ExactlyOnceInOrder(const std::vector<std::int64_t>& stored,
                                      std::int64_t answered, std::int64_t offered) {
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != static_cast<std::int64_t>(i) + 1) {
      std::string list;
      for (const auto n : stored) {
        list += " " + std::to_string(n);
      }
      return "shranjeni zapisi niso 1.." + std::to_string(stored.size()) + " po vrsti:" + list;
    }
  }
  const auto count = static_cast<std::int64_t>(stored.size());
  if (count < answered) {
    return "izgubljen odgovorjen zapis: shranjenih " + std::to_string(count) + ", odgovorjenih " +
           std::to_string(answered);
  }
  if (count > offered) {
    return "shranjenih več, kot jih je bilo: " + std::to_string(count);
  }
  return {};
}

}  // namespace quorin::test
